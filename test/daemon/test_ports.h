#ifndef BRIVANE_TEST_DAEMON_TEST_PORTS_H
#define BRIVANE_TEST_DAEMON_TEST_PORTS_H

// Loopback ports for the nodes that end-to-end tests start: reserved among every test process of
// the machine, and a check that a given process is the one listening on a port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace brivane::test {

// A loopback port held for this test process: drawn below the kernel's ephemeral range (32768 and
// up on Linux, which every running node also takes for the local ends of its outbound
// connections), free when drawn, and reserved among all test processes of this machine by a lock
// on a file named after it, so two tests running in parallel never draw the same port between
// the check and their node's bind. The lock lives as long as the object (the kernel drops it
// when the process ends, however it ends); the object removes its file when it lets go. 18444,
// which regtest's built-in seed dials, is never drawn.
class ReservedPort {
public:
    // The ports drawn from, both ends included.
    struct Range {
        uint16_t first;
        uint16_t last;
    };
    static constexpr Range kTestPorts{20000, 32767};

    ReservedPort() : ReservedPort(SharedFolder(), kTestPorts) {}
    // Reserves a port of `range` among the processes that use `folder` for their lock files.
    ReservedPort(const std::filesystem::path& folder, Range range) {
        thread_local std::mt19937 engine(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> draw(range.first, range.last);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const auto port = static_cast<uint16_t>(draw(engine));
            std::string lock_path = (folder / (std::to_string(port) + ".lock")).string();
            // A lock needs no write access, so a file another user left is locked like one of
            // ours; one that cannot be opened at all (another user's, private) is passed over.
            const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            if (lock < 0) continue;
            if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && StillNamedBy(lock, lock_path) && IsFree(port)) {
                port_ = port;
                lock_fd_ = lock;
                lock_path_ = std::move(lock_path);
                return;
            }
            ::close(lock);
        }
        throw std::runtime_error("no free loopback port");
    }
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    // The file is removed while still locked: another process that opened it just before can
    // lock it only once it is unlinked, and then sees that the name no longer leads to it.
    ~ReservedPort() {
        ::unlink(lock_path_.c_str());
        ::close(lock_fd_);
    }

    uint16_t port() const { return port_; }

    // The folder every test process of this machine keeps its port locks in. Any user may add
    // locks to it, and none may remove another's (the sticky bit, as on the temporary folder).
    static std::filesystem::path SharedFolder() {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "brivo-test-ports";
        std::error_code ignored;
        if (std::filesystem::create_directories(folder, ignored)) {
            std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                         ignored);
        }
        return folder;
    }

private:
    // Whether `path` still names the file open as `fd`: a holder removes its file before it
    // lets go, so a lock taken on a file that was removed meanwhile reserves nothing.
    static bool StillNamedBy(int fd, const std::string& path) {
        struct stat opened {};
        struct stat named {};
        return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
               opened.st_ino == named.st_ino;
    }

    static bool IsFree(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return bound;
    }

    uint16_t port_ = 0;
    int lock_fd_ = -1;
    std::string lock_path_;
};

// A reserved loopback port (see ReservedPort) that stays reserved until this test process ends.
inline uint16_t FreeLoopbackPort() {
    static std::mutex guard;
    static std::vector<std::unique_ptr<ReservedPort>> held;
    auto reserved = std::make_unique<ReservedPort>();
    const uint16_t port = reserved->port();
    const std::lock_guard<std::mutex> lock(guard);
    held.push_back(std::move(reserved));
    return port;
}

// Whether process `pid` itself holds a listening TCP socket on `port` (IPv4 or IPv6). An answer
// on a port only proves that some process listens there; this tells that it is ours.
inline bool ProcessListensOn(pid_t pid, uint16_t port) {
    std::set<std::string> listening;  // socket inodes in state LISTEN on `port`
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) listening.insert(inode);
        }
    }
    if (listening.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (target.rfind("socket:[", 0) == 0 && listening.count(target.substr(8, target.size() - 9)) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_DAEMON_TEST_PORTS_H
