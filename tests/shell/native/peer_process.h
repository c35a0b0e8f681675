#pragma once

#include <string>
#include <vector>

namespace nuv::test {

// The helper program shell_native_peer, built next to the test programs.
std::string peerProgramPath();

// The Windows command line for these arguments, quoted the way the C runtime
// splits it again (the standard rule of the platform's process start).
std::string windowsCommandLine(const std::vector<std::string> &arguments);

// A child process. With pipes, the test writes nothing but can close its
// standard input and reads its standard output line by line; without, the
// child shares ours (and inherits every inheritable handle).
class PeerProcess {
public:
    enum class Stdio { Pipes, Inherit };

    PeerProcess(const std::string &program, const std::vector<std::string> &arguments,
                Stdio stdio = Stdio::Pipes);
    ~PeerProcess(); // kills a child that still runs
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    bool started() const;
    std::string readLine(); // without the line break; "" at the end of output
    void closeInput();
    int wait(); // the exit code

private:
    struct State;
    State *state_;
};

// Runs the peer with these arguments to its end; its first output line.
std::string runPeer(const std::vector<std::string> &arguments);

} // namespace nuv::test
