// The scripted answers tests queue for the next WebSocket upgrades: an HTTP
// status given instead of serving the upgrade.
#pragma once

#include <deque>
#include <mutex>

namespace kestrel::devcloud {

enum class Upgrade { control, data };

class UpgradeRefusals {
 public:
  void add(Upgrade upgrade, int status, int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) queue(upgrade).push_back(status);
  }

  // The status to refuse this upgrade with; 0 to serve it.
  int take(Upgrade upgrade) {
    std::lock_guard lock(mutex_);
    auto& q = queue(upgrade);
    if (q.empty()) return 0;
    int status = q.front();
    q.pop_front();
    return status;
  }

 private:
  std::deque<int>& queue(Upgrade upgrade) { return upgrade == Upgrade::control ? control_ : data_; }

  std::mutex mutex_;
  std::deque<int> control_;
  std::deque<int> data_;
};

}  // namespace kestrel::devcloud
