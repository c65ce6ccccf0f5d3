// A host callback that records every message, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zelktest {

class MessageCapture {
 public:
  // Never destroyed: a child forked without the fork handlers (_Fork) that
  // calls exit() would otherwise free messages that the collector's worker
  // allocated, in a malloc arena the worker may have held locked at the fork.
  static MessageCapture& Get() {
    static MessageCapture& capture = *new MessageCapture;
    return capture;
  }
  static void Callback(const char* message) { Get().Add(message); }

  void Add(const char* message) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> guard(lock_);
      messages_.emplace_back(message);
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(message);
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
    hook_ = nullptr;
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> guard(lock_);
    return messages_;
  }
  // Called after a message is stored, on the emitting thread.
  void SetHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> guard(lock_);
    hook_ = std::move(hook);
  }
  // Waits (bounded) until some message from index `from` on satisfies pred;
  // returns its index or -1.
  int WaitFor(const std::function<bool(const std::string&)>& pred, std::size_t from, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    int found = -1;
    cv_.wait_for(guard, limit, [&] {
      for (std::size_t i = from; i < messages_.size(); ++i) {
        if (pred(messages_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::function<void(const std::string&)> hook_;
};

// The message without its "[pid][tid][hh:mm:ss.mmm]: " prefix.
inline std::string Body(const std::string& message) {
  const std::size_t p = message.find("]: ");
  return p == std::string::npos ? message : message.substr(p + 3);
}

inline std::vector<std::string> Bodies(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(Body(m));
  return out;
}

}  // namespace zelktest
