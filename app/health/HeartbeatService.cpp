#include "app/health/HeartbeatService.h"

#include "app/shell/AppLog.h"
#include "app/shell/LeastVersionCalls.h"

namespace muvelo {

HeartbeatService& HeartbeatService::shared() {
    static HeartbeatService* service = new HeartbeatService();
    return *service;
}

void HeartbeatService::start() {
    if (isRunning_) return;
    isRunning_ = true;
    consecutiveFailures_ = 0;
    isHealthy_ = true;
    AppLog::extension().info("[Heartbeat] Starting heartbeat monitoring");
    LeastVersionCalls::record("HeartbeatService.pingLoop");
}

void HeartbeatService::stop() {
    if (!isRunning_) return;
    isRunning_ = false;
    AppLog::extension().info("[Heartbeat] Stopped heartbeat monitoring");
}

} // namespace muvelo
