#include "command_pipe_transport.h"
#include "runtime_folder_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nuv::native {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1)
        : fd_(fd)
    {
    }
    Fd(Fd &&other) noexcept
        : fd_(std::exchange(other.fd_, -1))
    {
    }
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

std::optional<sockaddr_un> socketAddress(const std::string &endpoint)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (endpoint.empty() || endpoint.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    return address;
}

Fd seqpacketSocket()
{
    return Fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool peerIsSameUser(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == geteuid();
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int result = poll(&entry, 1, millisecondsUntil(deadline));
        if (result > 0)
            return (entry.revents & events) != 0;
        if (result == 0 || errno != EINTR)
            return false;
    }
}

bool connectTo(int fd, const sockaddr_un &address)
{
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
}

// 64-bit FNV-1a: the same value in every process and on every build.
std::uint64_t nameHash(std::string_view text)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string socketPathFor(const std::string &folder, const std::string &name)
{
    constexpr std::size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;
    std::string path = folder + "/" + name;
    if (path.size() <= kLongestPath)
        return path;
    // Too long for a socket (a long user name): as much of the name as fits,
    // then a hash of the whole name, so that long names that share their
    // beginning still get endpoints of their own.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string tag = "-";
    const std::uint64_t hash = nameHash(name);
    for (int shift = 60; shift >= 0; shift -= 4)
        tag += kDigits[(hash >> shift) & 0xf];
    if (folder.size() + 1 + tag.size() > kLongestPath)
        return {};
    const std::size_t kept = kLongestPath - folder.size() - 1 - tag.size();
    return folder + "/" + name.substr(0, kept) + tag;
}

} // namespace

std::optional<std::string> pipeEndpoint(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    const auto folder = privateRuntimeFolder();
    if (!folder)
        return std::nullopt;
    std::string endpoint = socketPathFor(*folder, name);
    if (!socketAddress(endpoint))
        return std::nullopt;
    return endpoint;
}

std::optional<std::uint8_t> exchangePipeRequest(const std::string &endpoint, std::string_view request,
                                                std::chrono::milliseconds limit,
                                                const PipeClientTimings &timings)
{
    const auto deadline = Clock::now() + limit;
    const auto address = socketAddress(endpoint);
    if (!address)
        return std::nullopt;

    Fd connection;
    for (;;) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        Fd candidate = seqpacketSocket();
        if (candidate.valid() && connectTo(candidate.get(), *address)) {
            connection = std::move(candidate);
            break;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(timings.retryPause, deadline - Clock::now()));
    }
    if (!peerIsSameUser(connection.get()))
        return std::nullopt;

    if (!waitFor(connection.get(), POLLOUT, deadline))
        return std::nullopt;
    const ssize_t sent = send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != request.size())
        return std::nullopt;

    if (!waitFor(connection.get(), POLLIN, deadline))
        return std::nullopt;
    std::uint8_t answer = 0;
    if (recv(connection.get(), &answer, 1, 0) != 1)
        return std::nullopt;
    return answer;
}

struct PipeServer::State {
    std::string endpoint;
    std::chrono::milliseconds readLimit;
    Fd wakeRead;
    Fd wakeWrite;
};

PipeServer::PipeServer(std::string endpoint, std::chrono::milliseconds readLimit)
    : state_(std::make_unique<State>())
{
    state_->endpoint = std::move(endpoint);
    state_->readLimit = readLimit;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        state_->wakeRead = Fd(ends[0]);
        state_->wakeWrite = Fd(ends[1]);
    }
}

PipeServer::~PipeServer() = default;

void PipeServer::stop()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(state_->wakeWrite.get(), &byte, 1);
}

namespace {

// Binds the listening socket. A socket file left behind by a server that
// ended without cleaning up is replaced; a live server keeps its name and
// this one fails, like a second first instance of a pipe.
Fd listenAt(const std::string &endpoint, dev_t *device, ino_t *inode)
{
    const auto address = socketAddress(endpoint);
    if (!address)
        return Fd();
    Fd listener = seqpacketSocket();
    if (!listener.valid())
        return Fd();
    const auto *raw = reinterpret_cast<const sockaddr *>(&*address);
    if (bind(listener.get(), raw, sizeof(*address)) != 0) {
        if (errno != EADDRINUSE)
            return Fd();
        Fd probe = seqpacketSocket();
        if (!probe.valid() || connectTo(probe.get(), *address) || errno == EAGAIN)
            return Fd();
        if (unlink(endpoint.c_str()) != 0 || bind(listener.get(), raw, sizeof(*address)) != 0)
            return Fd();
    }
    struct stat info {};
    if (listen(listener.get(), 8) != 0 || lstat(endpoint.c_str(), &info) != 0)
        return Fd();
    *device = info.st_dev;
    *inode = info.st_ino;
    return listener;
}

enum class Wait { Ready, TimedOut, Stopped };

Wait waitOrStop(int fd, int wakeFd, int timeoutMs)
{
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int result = poll(entries, 2, timeoutMs);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0 || entries[1].revents != 0)
            return Wait::Stopped;
        return result == 0 ? Wait::TimedOut : Wait::Ready;
    }
}

} // namespace

void PipeServer::run(const std::function<void()> &ready, const PipeRequestHandler &handle)
{
    dev_t device = 0;
    ino_t inode = 0;
    Fd listener = listenAt(state_->endpoint, &device, &inode);
    if (!listener.valid() || !state_->wakeRead.valid())
        return;
    ready();

    std::vector<char> buffer(kMaxPipeRequestBytes);
    const int readLimitMs = static_cast<int>(state_->readLimit.count());
    bool serving = true;
    while (serving && waitOrStop(listener.get(), state_->wakeRead.get(), -1) == Wait::Ready) {
        Fd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.valid() || !peerIsSameUser(client.get()))
            continue;
        const Wait wait = waitOrStop(client.get(), state_->wakeRead.get(), readLimitMs);
        if (wait == Wait::Stopped)
            break;
        if (wait == Wait::TimedOut)
            continue;

        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(client.get(), &message, 0);
        PipeReply reply;
        if (received > 0 && (message.msg_flags & MSG_TRUNC) == 0)
            reply = handle(std::string_view(buffer.data(), static_cast<std::size_t>(received)));
        send(client.get(), &reply.answer, 1, MSG_NOSIGNAL);
        serving = !reply.stopServing;
    }

    struct stat info {};
    if (lstat(state_->endpoint.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode)
        unlink(state_->endpoint.c_str());
}

} // namespace nuv::native
