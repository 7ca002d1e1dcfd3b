// The page bridge: bound-method calls from the page are answered with an
// {ok, result | error} envelope, quick ones at once on the UI thread, slow
// ones from the shell's own pools, one per lane; events go to the page as
// JSON texts.
#include <QMetaObject>
#include <cstdio>
#include <exception>

#include "internal/shell/shell_linux.h"

namespace velmora::shell {

UiThread::UiThread(QObject* receiver) : receiver_(receiver), uiThread_(receiver->thread()) {}

void UiThread::Post(std::function<void()> fn) {
  if (OnUiThread()) {
    if (alive()) fn();
    return;
  }
  std::lock_guard lock(mu_);
  if (closed_) return;
  QMetaObject::invokeMethod(
      receiver_, [self = shared_from_this(), fn = std::move(fn)] {
        if (self->alive()) fn();
      },
      Qt::QueuedConnection);
}

bool UiThread::Dispatch(std::function<void()> work) {
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    QMetaObject::invokeMethod(
        receiver_, [self = shared_from_this(), work = std::move(work), done] {
          const bool run = self->alive();
          if (run) work();
          std::lock_guard doneLock(self->mu_);
          *done = run;
          self->cv_.notify_all();
        },
        Qt::QueuedConnection);
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return *done || closed_; });
  return *done;
}

void UiThread::Close() {
  std::lock_guard lock(mu_);
  alive_ = false;
  closed_ = true;
  cv_.notify_all();
}

void RunGuarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "shell: %s failed with an unknown exception\n", what);
  }
}

SlowPools::SlowPools(const std::vector<BoundMethod>& methods, int threadsPerPool) {
  auto add = [&](const std::string& lane) {
    if (pools_.count(lane)) return;
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(threadsPerPool);
    pools_.emplace(lane, std::move(pool));
  };
  add("");
  for (const BoundMethod& method : methods) {
    if (method.slow) add(method.lane);
  }
}

QThreadPool* SlowPools::For(const std::string& lane) const {
  auto it = pools_.find(lane);
  return it != pools_.end() ? it->second.get() : pools_.at("").get();
}

void SlowPools::Drain() {
  for (auto& [lane, pool] : pools_) pool->clear();
  for (auto& [lane, pool] : pools_) pool->waitForDone();
}

HostBridge::HostBridge(const Options& options, SlowPools* slowPools, std::shared_ptr<ReplyStore> replies)
    : slowPools_(slowPools), replies_(std::move(replies)) {
  const std::string prefix = options.bindPackage + "." + options.bindType + ".";
  for (const BoundMethod& method : options.methods) {
    methods_[prefix + method.name] = std::make_shared<const BoundMethod>(method);
  }
}

QStringList HostBridge::methods() const {
  QStringList names;
  for (const auto& [name, method] : methods_) names << QString::fromStdString(name);
  return names;
}

void HostBridge::Emit(const std::string& name, const base::Json& args) {
  const QString eventName = QString::fromStdString(name);
  const QString argsJson = QString::fromStdString(base::WriteJson(args.is_array() ? args : base::Json::array({args})));
  ui_->Post([this, eventName, argsJson] { emit event(eventName, argsJson); });
}

QString HostBridge::call(const QString& id, const QString& target, const QString& argsJson) {
  const std::string name = target.toStdString();
  if (target.startsWith(QLatin1String(kRuntimeCallPrefix))) {
    const std::string function = name.substr(std::string_view(kRuntimeCallPrefix).size());
    base::Result<base::Json> result = base::Error::New("window functions are not available");
    if (runtime_) RunGuarded("window function", [&] { result = runtime_(function); });
    return QString::fromStdString(ReplyEnvelope(result));
  }
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    return QString::fromStdString(ReplyEnvelope(base::Error::New("unknown method \"" + name + "\"")));
  }
  std::shared_ptr<const BoundMethod> method = it->second;
  // A text with half a surrogate pair has no UTF-8 form: converted, it would
  // reach the method as another text (a key stored under a name the page
  // never used). Such a call is refused as it stands.
  if (!argsJson.isValidUtf16()) {
    return QString::fromStdString(ReplyEnvelope(base::Error::New("arguments of " + name + " hold a lone surrogate")));
  }
  // A quick method answers at once: handing it to another thread and its
  // answer back, as a message of its own, would cost more than the call.
  if (!method->slow) return QString::fromStdString(ReplyEnvelope(InvokeBound(*method, argsJson.toStdString())));
  slowPools_->For(method->lane)->start([this, ui = ui_, replies = replies_, method, id, args = argsJson.toStdString()] {
    std::string envelope;
    try {
      envelope = ReplyEnvelope(InvokeBound(*method, args));
    } catch (const std::exception& e) {
      envelope = ReplyEnvelope(base::Error::New(e.what()));
    }
    if (replies && envelope.size() > kInlineReplyBytes) {
      const QString path = QString::fromStdString(replies->Put(std::move(envelope)));
      ui->Post([this, id, path] { emit replyAt(id, path); });
      return;
    }
    const QString text = QString::fromStdString(envelope);
    ui->Post([this, id, text] { emit reply(id, text); });
  });
  return QString();
}

}  // namespace velmora::shell
