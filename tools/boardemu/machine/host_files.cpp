#include "machine/host_files.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvex::emu {

namespace {

// Paths the firmware names may hold anything; a NUL would cut the path the
// kernel sees short of the one checked here.
bool usable(std::string_view path) {
    return !path.empty() && path.find('\0') == std::string_view::npos;
}

// The kernel's word for "leaves the directory" becomes the one a firmware
// also gets without a directory: access refused.
int refused(int err) {
    return err == EXDEV || err == ELOOP ? EACCES : err;
}

} // namespace

HostFiles::HostFiles(const std::string &root) {
    m_root = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_root < 0) {
        throw std::runtime_error("--semihosting-root " + root + ": " +
                                 std::error_code(errno, std::generic_category()).message());
    }
}

HostFiles::~HostFiles() {
    if (m_root >= 0) {
        ::close(m_root);
    }
}

HostFiles::HostFiles(HostFiles &&other) noexcept
    : m_root(std::exchange(other.m_root, -1)) {}

HostFiles &HostFiles::operator=(HostFiles &&other) noexcept {
    if (this != &other) {
        if (m_root >= 0) {
            ::close(m_root);
        }
        m_root = std::exchange(other.m_root, -1);
    }
    return *this;
}

int HostFiles::resolve(const std::string &path, int flags) const {
    if (m_root < 0) {
        return -EACCES;
    }
    open_how how{};
    // openat2 takes with O_PATH nothing but O_DIRECTORY and O_CLOEXEC.
    const int extra = (flags & O_PATH) != 0 ? O_CLOEXEC : O_CLOEXEC | O_NOCTTY;
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | extra));
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, m_root, path.c_str(), &how, sizeof how);
    if (fd < 0) {
        // Without openat2 (a kernel before 5.6) nothing is opened at all.
        return -refused(errno == ENOSYS ? EACCES : errno);
    }
    return static_cast<int>(fd);
}

int HostFiles::open(std::string_view path, int flags) const {
    if (!usable(path)) {
        return m_root < 0 ? -EACCES : -ENOENT;
    }
    return resolve(std::string(path), flags);
}

int HostFiles::parent(std::string_view path, std::string &name) const {
    if (m_root < 0) {
        return -EACCES;
    }
    if (!usable(path)) {
        return -ENOENT;
    }
    const size_t slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") {
        return -EACCES; // the root itself or a directory above: never changed
    }
    const std::string dir =
        slash == std::string_view::npos ? "." : std::string(path.substr(0, slash + 1));
    return resolve(dir, O_PATH | O_DIRECTORY);
}

int HostFiles::remove(std::string_view path) const {
    std::string name;
    const int dir = parent(path, name);
    if (dir < 0) {
        return -dir;
    }
    const int r = ::unlinkat(dir, name.c_str(), 0);
    const int err = r == 0 ? 0 : errno;
    ::close(dir);
    return err;
}

int HostFiles::rename(std::string_view from, std::string_view to) const {
    std::string from_name;
    std::string to_name;
    const int a = parent(from, from_name);
    if (a < 0) {
        return -a;
    }
    const int b = parent(to, to_name);
    if (b < 0) {
        ::close(a);
        return -b;
    }
    // A symlink as either name is renamed itself, never followed.
    const int r = ::renameat(a, from_name.c_str(), b, to_name.c_str());
    const int err = r == 0 ? 0 : errno;
    ::close(a);
    ::close(b);
    return err;
}

} // namespace tarvex::emu
