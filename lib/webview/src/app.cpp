#include "veltro/webview/app.h"

namespace veltro::webview {

struct App::Shared {};
struct Builder::Parts {};

Plugin shell_plugin() {
  return {Plugin::Kind::shell, {}};
}
Plugin dialog_plugin() {
  return {Plugin::Kind::dialog, {}};
}
Plugin updater_plugin(UpdaterCommands commands) {
  return {Plugin::Kind::updater, std::move(commands)};
}

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder& Builder::plugin(Plugin) {
  return *this;
}
Builder& Builder::manage_erased(std::type_index, std::shared_ptr<void>) {
  return *this;
}
Builder& Builder::setup(SetupHook) {
  return *this;
}
Builder& Builder::on_command(CommandHandler) {
  return *this;
}
Builder& Builder::automation(bool) {
  return *this;
}
Result<void> Builder::run(Config) {
  return fail("not yet");
}

}  // namespace veltro::webview
