#pragma once

// The data plane's heartbeat: the IPC ping of the running extension. Least version: started and
// stopped as the tunnel connects and drops; its ping loop and the recovery it drives complete it.

namespace muvelo {

class HeartbeatService {
public:
    static HeartbeatService& shared();

    void start();
    void stop();

    bool isRunning() const noexcept { return isRunning_; }
    bool isHealthy() const noexcept { return isHealthy_; }
    int consecutiveFailures() const noexcept { return consecutiveFailures_; }

private:
    bool isRunning_ = false;
    bool isHealthy_ = true;
    int consecutiveFailures_ = 0;
};

} // namespace muvelo
