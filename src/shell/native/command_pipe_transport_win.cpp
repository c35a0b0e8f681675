#include "command_pipe_transport.h"
#include "win_text.h"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace nuv::native {
namespace {

using Clock = std::chrono::steady_clock;

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    {
    }
    Handle(Handle &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr))
    {
    }
    Handle &operator=(Handle &&other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle()
    {
        if (handle_ != nullptr)
            CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }

private:
    HANDLE handle_;
};

DWORD millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// The user SID in the token of `process`; empty when it cannot be read.
std::vector<BYTE> tokenUser(HANDLE process)
{
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken))
        return {};
    Handle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    return buffer;
}

PSID sidOf(std::vector<BYTE> &tokenUserBuffer)
{
    return reinterpret_cast<TOKEN_USER *>(tokenUserBuffer.data())->User.Sid;
}

bool serverIsSameUser(HANDLE pipe)
{
    ULONG serverProcessId = 0;
    if (!GetNamedPipeServerProcessId(pipe, &serverProcessId))
        return false;
    Handle server(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverProcessId));
    if (!server.valid())
        return false;
    std::vector<BYTE> ours = tokenUser(GetCurrentProcess());
    std::vector<BYTE> theirs = tokenUser(server.get());
    return !ours.empty() && !theirs.empty() && EqualSid(sidOf(ours), sidOf(theirs));
}

// A security descriptor whose DACL lets only the current user in.
class CurrentUserOnly {
public:
    CurrentUserOnly()
    {
        std::vector<BYTE> user = tokenUser(GetCurrentProcess());
        LPWSTR sidText = nullptr;
        if (user.empty() || !ConvertSidToStringSidW(sidOf(user), &sidText))
            return;
        const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sidText) + L")";
        LocalFree(sidText);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                             nullptr);
    }
    ~CurrentUserOnly()
    {
        if (descriptor_ != nullptr)
            LocalFree(descriptor_);
    }
    CurrentUserOnly(const CurrentUserOnly &) = delete;
    CurrentUserOnly &operator=(const CurrentUserOnly &) = delete;

    bool valid() const { return descriptor_ != nullptr; }
    SECURITY_ATTRIBUTES *attributes()
    {
        attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
        return &attributes_;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

enum class Io { Done, Failed, TimedOut, Stopped };

// Finishes an overlapped call on `file`: waits up to `timeoutMs` (and for
// `stopEvent` when given); on time-out or stop the call is cancelled and its
// end awaited, so that `overlapped` and the buffers may go.
Io finishIo(HANDLE file, OVERLAPPED &overlapped, BOOL started, DWORD timeoutMs, HANDLE stopEvent,
            DWORD *transferred, DWORD *error)
{
    *transferred = 0;
    *error = ERROR_SUCCESS;
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        *error = GetLastError();
        return Io::Failed;
    }
    const HANDLE handles[2] = {overlapped.hEvent, stopEvent};
    const DWORD waited = WaitForMultipleObjects(stopEvent != nullptr ? 2 : 1, handles, FALSE, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(file, &overlapped);
        GetOverlappedResult(file, &overlapped, transferred, TRUE);
        return waited == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::TimedOut;
    }
    if (!GetOverlappedResult(file, &overlapped, transferred, FALSE)) {
        *error = GetLastError();
        return Io::Failed;
    }
    return Io::Done;
}

struct Overlapped {
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED value{};

    OVERLAPPED &fresh()
    {
        value = {};
        value.hEvent = event.get();
        ResetEvent(event.get());
        return value;
    }
};

} // namespace

std::optional<std::string> pipeEndpoint(const std::string &name)
{
    return "\\\\.\\pipe\\" + name;
}

std::optional<std::uint8_t> exchangePipeRequest(const std::string &endpoint, std::string_view request,
                                                std::chrono::milliseconds limit,
                                                const PipeClientTimings &timings)
{
    const auto deadline = Clock::now() + limit;
    const std::wstring name = widen(endpoint);
    const auto pause = [&](std::chrono::milliseconds most) {
        Sleep(std::min<DWORD>(static_cast<DWORD>(most.count()), millisecondsUntil(deadline)));
    };

    Handle pipe;
    for (;;) {
        const DWORD left = millisecondsUntil(deadline);
        if (left == 0)
            return std::nullopt;
        const DWORD attempt = std::min<DWORD>(static_cast<DWORD>(timings.connectAttempt.count()), left);
        if (WaitNamedPipeW(name.c_str(), std::max<DWORD>(attempt, 1))) {
            pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                      nullptr));
            if (pipe.valid())
                break;
        }
        pause(timings.retryPause);
    }
    if (!serverIsSameUser(pipe.get()))
        return std::nullopt;

    Overlapped overlapped;
    if (!overlapped.event.valid())
        return std::nullopt;
    DWORD transferred = 0;
    DWORD error = 0;
    OVERLAPPED &writing = overlapped.fresh();
    const BOOL wrote =
        WriteFile(pipe.get(), request.data(), static_cast<DWORD>(request.size()), nullptr, &writing);
    if (finishIo(pipe.get(), writing, wrote, millisecondsUntil(deadline), nullptr, &transferred, &error)
            != Io::Done
        || transferred != request.size())
        return std::nullopt;

    std::uint8_t answer = 0;
    OVERLAPPED &reading = overlapped.fresh();
    const BOOL read = ReadFile(pipe.get(), &answer, 1, nullptr, &reading);
    if (finishIo(pipe.get(), reading, read, millisecondsUntil(deadline), nullptr, &transferred, &error)
            != Io::Done
        || transferred != 1)
        return std::nullopt;
    return answer;
}

struct PipeServer::State {
    std::wstring name;
    DWORD readLimitMs = 0;
    Handle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

PipeServer::PipeServer(std::string endpoint, std::chrono::milliseconds readLimit)
    : state_(std::make_unique<State>())
{
    state_->name = widen(endpoint);
    state_->readLimitMs = static_cast<DWORD>(readLimit.count());
}

PipeServer::~PipeServer() = default;

void PipeServer::stop()
{
    SetEvent(state_->stopEvent.get());
}

void PipeServer::run(const std::function<void()> &ready, const PipeRequestHandler &handle)
{
    CurrentUserOnly security;
    Overlapped overlapped;
    if (!security.valid() || !overlapped.event.valid() || !state_->stopEvent.valid())
        return;
    const HANDLE stop = state_->stopEvent.get();
    const DWORD readLimit = state_->readLimitMs;
    std::vector<char> buffer(kMaxPipeRequestBytes);
    DWORD transferred = 0;
    DWORD error = 0;
    bool readySent = false;

    for (;;) {
        // One instance at a time; FILE_FLAG_FIRST_PIPE_INSTANCE makes the
        // creation fail when someone else already holds the name.
        Handle pipe(CreateNamedPipeW(
            state_->name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
            PIPE_UNLIMITED_INSTANCES, kMaxPipeRequestBytes, kMaxPipeRequestBytes, 0, security.attributes()));
        if (!pipe.valid())
            return;
        if (!readySent) {
            readySent = true;
            ready();
        }

        OVERLAPPED &connecting = overlapped.fresh();
        const BOOL connected = ConnectNamedPipe(pipe.get(), &connecting);
        if (connected || GetLastError() != ERROR_PIPE_CONNECTED) {
            const Io result =
                finishIo(pipe.get(), connecting, connected, INFINITE, stop, &transferred, &error);
            if (result == Io::Stopped)
                return;
            if (result != Io::Done) {
                DisconnectNamedPipe(pipe.get());
                continue;
            }
        }

        OVERLAPPED &reading = overlapped.fresh();
        const BOOL read = ReadFile(pipe.get(), buffer.data(), kMaxPipeRequestBytes, nullptr, &reading);
        const Io readResult = finishIo(pipe.get(), reading, read, readLimit, stop, &transferred, &error);
        if (readResult == Io::Stopped)
            return;
        if (readResult == Io::TimedOut) {
            DisconnectNamedPipe(pipe.get());
            continue;
        }
        PipeReply reply;
        if (readResult == Io::Done && transferred > 0)
            reply = handle(std::string_view(buffer.data(), transferred));

        OVERLAPPED &writing = overlapped.fresh();
        const BOOL wrote = WriteFile(pipe.get(), &reply.answer, 1, nullptr, &writing);
        Io result = finishIo(pipe.get(), writing, wrote, readLimit, stop, &transferred, &error);

        // DisconnectNamedPipe drops data the client has not read yet: wait
        // (bounded) until the client hangs up, draining what it still sends.
        const auto hangUpDeadline = Clock::now() + std::chrono::milliseconds(readLimit);
        while (result == Io::Done) {
            OVERLAPPED &draining = overlapped.fresh();
            const BOOL drained =
                ReadFile(pipe.get(), buffer.data(), kMaxPipeRequestBytes, nullptr, &draining);
            result = finishIo(pipe.get(), draining, drained, millisecondsUntil(hangUpDeadline), stop,
                              &transferred, &error);
            if (result == Io::Failed && error == ERROR_MORE_DATA)
                result = Io::Done;
        }
        if (result == Io::Stopped)
            return;
        DisconnectNamedPipe(pipe.get());
        if (reply.stopServing)
            return;
    }
}

} // namespace nuv::native
