#include "fakes/fake_global_shortcuts.h"

namespace tessaroune::fakes {

using support::Error;
using support::Status;

Status FakeGlobalShortcuts::register_shortcut(const std::string& shortcut, Handler handler) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = on_register_;
  }
  if (hook) hook(shortcut);
  std::lock_guard lock(mutex_);
  calls_.push_back("register " + shortcut);
  if (auto it = refusals_.find(shortcut); it != refusals_.end()) return it->second;
  handlers_[shortcut] = std::move(handler);
  return {};
}

Status FakeGlobalShortcuts::unregister_shortcut(const std::string& shortcut) {
  Handler dropped;  // destroyed outside the lock: it may hold the last state
  std::lock_guard lock(mutex_);
  calls_.push_back("unregister " + shortcut);
  if (fail_unregister_) return Error("cannot unregister " + shortcut);
  auto it = handlers_.find(shortcut);
  if (it == handlers_.end()) return Error(shortcut + " is not registered");
  dropped = std::move(it->second);
  handlers_.erase(it);
  return {};
}

void FakeGlobalShortcuts::refuse(const std::string& shortcut, std::string message) {
  refuse(shortcut, Error(std::move(message)));
}

void FakeGlobalShortcuts::refuse(const std::string& shortcut, support::Error error) {
  std::lock_guard lock(mutex_);
  refusals_.insert_or_assign(shortcut, std::move(error));
}

void FakeGlobalShortcuts::allow(const std::string& shortcut) {
  std::lock_guard lock(mutex_);
  refusals_.erase(shortcut);
}

void FakeGlobalShortcuts::fail_unregister() {
  std::lock_guard lock(mutex_);
  fail_unregister_ = true;
}

std::vector<std::string> FakeGlobalShortcuts::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::set<std::string> FakeGlobalShortcuts::registered() {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [text, handler] : handlers_) out.insert(text);
  return out;
}

bool FakeGlobalShortcuts::fire(const std::string& shortcut, platform::ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(shortcut);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  handler(state);
  return true;
}

bool FakeGlobalShortcuts::press(const std::string& shortcut) { return fire(shortcut, platform::ShortcutState::Pressed); }
bool FakeGlobalShortcuts::release(const std::string& shortcut) {
  return fire(shortcut, platform::ShortcutState::Released);
}

void FakeGlobalShortcuts::clear() {
  std::map<std::string, Handler> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(handlers_);
}

void FakeGlobalShortcuts::on_register(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  on_register_ = std::move(hook);
}

}  // namespace tessaroune::fakes
