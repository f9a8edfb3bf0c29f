// The host side of semihosting's file operations: files under the one
// directory the user named, and nothing else. Every path is resolved by the
// kernel beneath that directory's descriptor (openat2 with RESOLVE_BENEATH):
// an absolute path, a `..` that climbs out or a symlink that points out is
// refused before anything outside is opened, created, renamed or removed.
// Without a directory every operation is refused.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::emu {

class HostFiles {
public:
    HostFiles() = default; // no directory: nothing on the host is reachable
    // Throws std::runtime_error when `root` is no directory that can be opened.
    explicit HostFiles(const std::string &root);
    ~HostFiles();
    HostFiles(HostFiles &&other) noexcept;
    HostFiles &operator=(HostFiles &&other) noexcept;
    HostFiles(const HostFiles &) = delete;
    HostFiles &operator=(const HostFiles &) = delete;

    bool rooted() const { return m_root >= 0; }
    // A descriptor of the file (the caller closes it), or -errno. `flags`
    // are open(2)'s; a created file gets 0666 less the umask.
    int open(std::string_view path, int flags) const;
    // 0, or the errno.
    int remove(std::string_view path) const;
    int rename(std::string_view from, std::string_view to) const;

private:
    // A descriptor of what `path` names beneath the root, or -errno.
    int resolve(const std::string &path, int flags) const;
    // The directory holding path's last component, and that component (a
    // plain name): a descriptor or -errno.
    int parent(std::string_view path, std::string &name) const;

    int m_root = -1;
};

} // namespace tarvex::emu
