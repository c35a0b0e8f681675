#include "peer_process.h"

#ifdef _WIN32
#include "shell/native/win_text.h"

#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace nuv::test {

std::string windowsCommandLine(const std::vector<std::string> &arguments)
{
    std::string line;
    for (const std::string &argument : arguments) {
        if (!line.empty())
            line += ' ';
        if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += argument;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped;
            // elsewhere they stand for themselves.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

#ifdef _WIN32

std::string peerProgramPath()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + "shell_native_peer.exe";
}

struct PeerProcess::State {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    bool started = false;
};

PeerProcess::PeerProcess(const std::string &program, const std::vector<std::string> &arguments, Stdio stdio)
    : state_(new State)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::wstring commandLine = native::widen(windowsCommandLine(all));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    if (stdio == Stdio::Pipes) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        CreatePipe(&childInput, &state_->input, &inheritable, 0);
        CreatePipe(&state_->output, &childOutput, &inheritable, 0);
        SetHandleInformation(state_->input, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(state_->output, HANDLE_FLAG_INHERIT, 0);
        startup.hStdInput = childInput;
        startup.hStdOutput = childOutput;
    } else {
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    }
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    state_->started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &state_->process);
    if (childInput != nullptr)
        CloseHandle(childInput);
    if (childOutput != nullptr)
        CloseHandle(childOutput);
}

PeerProcess::~PeerProcess()
{
    closeInput();
    if (state_->started) {
        if (WaitForSingleObject(state_->process.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(state_->process.hProcess, 99);
        CloseHandle(state_->process.hProcess);
        CloseHandle(state_->process.hThread);
    }
    if (state_->output != nullptr)
        CloseHandle(state_->output);
    delete state_;
}

bool PeerProcess::started() const
{
    return state_->started;
}

std::string PeerProcess::readLine()
{
    std::string line;
    char c = 0;
    DWORD read = 0;
    while (state_->output != nullptr && ReadFile(state_->output, &c, 1, &read, nullptr) && read == 1) {
        if (c == '\n')
            break;
        if (c != '\r')
            line += c;
    }
    return line;
}

void PeerProcess::closeInput()
{
    if (state_->input != nullptr) {
        CloseHandle(state_->input);
        state_->input = nullptr;
    }
}

int PeerProcess::wait()
{
    if (!state_->started)
        return -1;
    WaitForSingleObject(state_->process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(state_->process.hProcess, &code);
    return static_cast<int>(code);
}

#else

std::string peerProgramPath()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    const std::string self(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    return self.substr(0, self.find_last_of('/') + 1) + "shell_native_peer";
}

struct PeerProcess::State {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    bool exited = false;
    int exitCode = -1;
};

PeerProcess::PeerProcess(const std::string &program, const std::vector<std::string> &arguments, Stdio stdio)
    : state_(new State)
{
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    if (stdio == Stdio::Pipes && pipe2(inputPipe, O_CLOEXEC) == 0 && pipe2(outputPipe, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    }
    if (posix_spawn(&state_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        state_->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (inputPipe[0] >= 0) {
        close(inputPipe[0]);
        state_->input = inputPipe[1];
    }
    if (outputPipe[1] >= 0) {
        close(outputPipe[1]);
        state_->output = outputPipe[0];
    }
}

PeerProcess::~PeerProcess()
{
    closeInput();
    if (state_->pid > 0 && !state_->exited) {
        kill(state_->pid, SIGKILL);
        wait();
    }
    if (state_->output >= 0)
        close(state_->output);
    delete state_;
}

bool PeerProcess::started() const
{
    return state_->pid > 0;
}

std::string PeerProcess::readLine()
{
    std::string line;
    char c = 0;
    while (state_->output >= 0 && read(state_->output, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void PeerProcess::closeInput()
{
    if (state_->input >= 0) {
        close(state_->input);
        state_->input = -1;
    }
}

int PeerProcess::wait()
{
    if (state_->pid <= 0)
        return -1;
    if (!state_->exited) {
        int status = 0;
        while (waitpid(state_->pid, &status, 0) < 0 && errno == EINTR) {
        }
        state_->exited = true;
        state_->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return state_->exitCode;
}

#endif

std::string runPeer(const std::vector<std::string> &arguments)
{
    PeerProcess peer(peerProgramPath(), arguments);
    std::string line = peer.readLine();
    peer.closeInput();
    peer.wait();
    return line;
}

} // namespace nuv::test
