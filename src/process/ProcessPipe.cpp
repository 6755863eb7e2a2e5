// The pipeline runner: one poll loop over the input being fed, the output channels and the
// catcher's self-pipe, which turns SIGCHLD into a readable descriptor.
#include "process/ProcessPipe.h"

#include "common/ExSystemError.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zavik {
namespace process {

namespace {

// Output is read in chunks as large as a default pipe's capacity, so a flood costs one read per
// pipe-full rather than dozens.
constexpr std::size_t readChunk = std::size_t{64} * 1024;
// The producer is asked for input until this much is pending; a producer that gives one line per
// call would otherwise cost a poll and a write per line.
constexpr std::size_t feedBlock = std::size_t{64} * 1024;

// Ignores SIGPIPE for the scope: a write to a child that has stopped reading then fails with
// EPIPE, which ends the feeding, instead of killing this process.
class SigpipeIgnored {
public:
    SigpipeIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (sigaction(SIGPIPE, &ignore, &old_) < 0) {
            zavik::throwSystemError("sigaction", errno);
        }
    }
    SigpipeIgnored(const SigpipeIgnored&) = delete;
    SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;
    ~SigpipeIgnored() { sigaction(SIGPIPE, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

struct Channel {
    FdOwner* fd;
    const OutputReceiver* receiver;
};

enum class ReadResult { data, nothing, end };

ReadResult readChannel(Channel& channel, std::vector<char>& buffer) {
    buffer.resize(readChunk);
    const ssize_t n =
        retryOnEintr([&] { return ::read(channel.fd->get(), buffer.data(), buffer.size()); });
    if (n < 0) {
        if (errno == EAGAIN) {
            return ReadResult::nothing;
        }
        zavik::throwSystemError("read", errno);
    }
    if (n == 0) {
        channel.fd->closeQuietly();
        return ReadResult::end;
    }
    buffer.resize(static_cast<std::size_t>(n));
    if (*channel.receiver) {
        (*channel.receiver)(buffer);
    }
    return ReadResult::data;
}

// The input side of a run: pending bytes from the producer and the first process's stdin.
class Feeder {
public:
    Feeder(FdOwner& fd, const InputProducer& producer) : fd_(fd), producer_(producer) {}

    bool active() const noexcept { return active_; }
    void start() {
        setNonBlocking(fd_.get(), "fcntl");
        active_ = true;
    }
    void stop() {
        fd_.closeQuietly();
        active_ = false;
    }

    // Asks the producer for more once everything pending is written; stops at the end of input.
    void refill() {
        if (!active_ || written_ < pending_.size()) {
            return;
        }
        pending_.clear();
        written_ = 0;
        while (!producerDone_ && pending_.size() < feedBlock) {
            chunk_.clear();
            if (!producer_(chunk_)) {
                producerDone_ = true;
            }
            pending_.insert(pending_.end(), chunk_.begin(), chunk_.end());
        }
        if (pending_.empty()) {
            stop();
        }
    }

    void write() {
        std::size_t amount = pending_.size() - written_;
        for (;;) {
            const ssize_t n = ::write(fd_.get(), pending_.data() + written_, amount);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                return;
            }
            if (n == 0) {
                stop();
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN && amount > 1) {
                amount /= 2;
                continue;
            }
            if (errno == EPIPE) {
                // The child closed its input (or ended): what it did not read is not wanted.
                stop();
                return;
            }
            zavik::throwSystemError("write", errno);
        }
    }

    int fd() const noexcept { return fd_.get(); }

private:
    FdOwner& fd_;
    const InputProducer& producer_;
    std::vector<char> pending_;
    std::vector<char> chunk_;
    std::size_t written_ = 0;
    bool producerDone_ = false;
    bool active_ = false;
};

// A process's unset settings take the pipe's. The error output's code and receiver go
// together: a process that sets its own code keeps its own receiver.
void takePipeSettings(Parameters<PipeProcessFlags>& process, const PipeFlags& pipe) {
    if (process.cwd.empty()) {
        process.cwd = pipe.cwd;
    }
    if (!process.environment) {
        process.environment = pipe.environment;
    }
    if (!process.closeOtherFds) {
        process.closeOtherFds = pipe.closeOtherFds;
    }
    if (!process.beforeExec) {
        process.beforeExec = pipe.beforeExec;
    }
    if (!process.exitCallback) {
        process.exitCallback = pipe.exitCallback;
    }
    if (process.stderrCode == fdUnset) {
        process.stderrCode = pipe.stderrCode;
        process.stderrReceiver = pipe.stderrReceiver;
    }
}

// The launched chain as the poll loop serves it.
struct Chain {
    const std::vector<Parameters<PipeProcessFlags>>& processes;
    std::vector<ProcessStatus>& statuses;
    const std::vector<std::unique_ptr<ProcessLaunch>>& launches;
    ProcessSetCatcher& catcher;
};

// The pipes the run reads, made non-blocking: every piped error output in process order, then
// the last process's output when it is piped.
std::vector<Channel> outputChannels(const Chain& chain, int outCode,
                                    const OutputReceiver& stdoutReceiver) {
    std::vector<Channel> channels;
    for (std::size_t i = 0; i < chain.processes.size(); ++i) {
        if (chain.processes[i].stderrCode == fdPipe) {
            channels.push_back(
                {&chain.launches[i]->stderrEnd(), &chain.processes[i].stderrReceiver});
        }
    }
    if (outCode == fdPipe) {
        channels.push_back({&chain.launches.back()->stdoutEnd(), &stdoutReceiver});
    }
    for (Channel& channel : channels) {
        setNonBlocking(channel.fd->get(), "fcntl");
    }
    return channels;
}

// Records the terminations the catcher has seen and tells each process's exit callback; gives
// how many processes have ended since the last call. Stopped processes have not ended. The end
// of the first process ends the feeding of its input.
std::size_t recordTerminations(const Chain& chain, Feeder& feeder) {
    chain.catcher.clear_control();
    std::size_t ended = 0;
    for (std::size_t i = 0; i < chain.processes.size(); ++i) {
        if (chain.statuses[i].finished != 0) {
            continue;
        }
        const ProcessStatus known = chain.catcher.status(chain.launches[i]->pid());
        if (known.finished == 0 || WIFSTOPPED(known.status)) {
            continue;
        }
        chain.statuses[i] = known;
        ++ended;
        if (i == 0 && feeder.active()) {
            feeder.stop();
        }
        if (chain.processes[i].exitCallback) {
            chain.processes[i].exitCallback(i, known.status);
        }
    }
    return ended;
}

// How long the poll loop waits before it looks at the catcher's record on its own. The self-pipe
// byte only wakes the loop; the record is what counts, so a wake-up lost to a failed write costs
// this much time, never a hang.
constexpr int terminationCheckMs = 1000;

// The poll loop: feeds the input, reads the outputs and records terminations until every
// process of the chain has ended.
void serve(const Chain& chain, Feeder& feeder, std::vector<Channel>& channels,
           std::vector<char>& buffer) {
    std::vector<pollfd> polled;
    std::vector<Channel*> polledChannels;
    std::size_t finished = 0;
    while (finished < chain.processes.size()) {
        feeder.refill();
        polled.clear();
        polledChannels.clear();
        polled.push_back({chain.catcher.controlFd(), POLLIN, 0});
        const bool feeding = feeder.active();
        if (feeding) {
            polled.push_back({feeder.fd(), POLLOUT, 0});
        }
        for (Channel& channel : channels) {
            if (channel.fd->valid()) {
                polled.push_back({channel.fd->get(), POLLIN, 0});
                polledChannels.push_back(&channel);
            }
        }
        const int ready = ::poll(polled.data(), polled.size(), terminationCheckMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            zavik::throwSystemError("poll", errno);
        }

        if (ready == 0 || polled[0].revents != 0) {
            finished += recordTerminations(chain, feeder);
        }
        const std::size_t firstChannel = feeding ? 2 : 1;
        if (feeding && feeder.active() && polled[1].revents != 0) {
            feeder.write();
        }
        for (std::size_t k = 0; k < polledChannels.size(); ++k) {
            if (polled[firstChannel + k].revents != 0) {
                readChannel(*polledChannels[k], buffer);
            }
        }
    }
}

// Whatever the finished programs wrote is in the pipes now; a grandchild that still holds a
// write end is not waited for.
void drain(std::vector<Channel>& channels, std::vector<char>& buffer) {
    for (Channel& channel : channels) {
        while (channel.fd->valid()) {
            if (readChannel(channel, buffer) == ReadResult::nothing) {
                channel.fd->closeQuietly();
            }
        }
    }
}

} // namespace

Pipe::Pipe(const Parameters<PipeProcessFlags>& process) {
    processes_.push_back(process);
}

Pipe& Pipe::append(const Parameters<PipeProcessFlags>& process) {
    if (!statuses_.empty()) {
        throw std::logic_error("the pipe has been launched already");
    }
    processes_.push_back(process);
    return *this;
}

int Pipe::run() {
    if (!statuses_.empty()) {
        throw std::logic_error("the pipe has been launched already");
    }
    if (processes_.empty()) {
        throw std::logic_error("No processes to launch were assigned so far");
    }
    for (Parameters<PipeProcessFlags>& process : processes_) {
        takePipeSettings(process, *this);
    }
    const int inCode = stdinCode == fdUnset ? fdInherit : stdinCode;
    const int outCode = stdoutCode == fdUnset ? fdInherit : stdoutCode;

    const ChildSignals childSignals = ChildSignals::current();
    SigpipeIgnored sigpipeIgnored;
    ProcessSetCatcher catcher;
    std::vector<std::unique_ptr<ProcessLaunch>> launches;
    launchAll(processes_, inCode, outCode, catcher, launches, statuses_, &childSignals);
    const Chain chain{processes_, statuses_, launches, catcher};

    Feeder feeder(launches.front()->stdinEnd(), producer);
    if (inCode == fdPipe) {
        if (producer) {
            feeder.start();
        } else {
            launches.front()->stdinEnd().close();
        }
    }
    std::vector<Channel> channels = outputChannels(chain, outCode, stdoutReceiver);
    std::vector<char> buffer;
    serve(chain, feeder, channels, buffer);
    drain(channels, buffer);

    for (std::unique_ptr<ProcessLaunch>& launch : launches) {
        launch->close();
    }
    catcher.remove(false);
    return statuses_.back().status;
}

} // namespace process
} // namespace zavik
