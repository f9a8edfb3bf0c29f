// The files a tool writes, checked before it writes them.
#pragma once

#include <string>
#include <vector>

namespace tarvex::cli {

// Why `path` may not be opened as an output of a run that reads `inputs`,
// or "": a directory; a FIFO, socket or block device (opening one waits
// for a reader, or writes where no report belongs); a file that is also an
// input (writing would destroy what the run reads). A character device
// such as /dev/null is an output like a file.
std::string output_refusal(const std::string &path, const std::vector<std::string> &inputs);

} // namespace tarvex::cli
