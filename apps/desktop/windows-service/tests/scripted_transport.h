// A transport for tests of the server's own loop on any system: it keeps a journal of what the
// server does with its instances, every wait for a client ends at once (with a scripted error or
// none), and every client is turned away by the peer check, so no connection is ever served.
#pragma once

#include <asio/post.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "veltro/helper/pipe.h"

namespace veltro::helper::testing {

class ScriptedTransport final : public PipeTransport {
 public:
  struct Script {
    std::error_code connect_error;
    // The stop flag is set when this many instances have been created, the claimed one included.
    std::size_t stop_at_create = 3;
    StopFlag stop;
  };
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
  };

  explicit ScriptedTransport(Script script, std::shared_ptr<Journal> journal)
      : script_(std::move(script)), journal_(std::move(journal)) {}

  Result<void> prepare() override { return {}; }
  std::string name() const override { return "scripted"; }

  // The claimed first instance is journalled as "create 1 first".
  Result<std::unique_ptr<PipeInstance>> listen(asio::io_context& io) override {
    return create(io, true);
  }
  Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io) override {
    return create(io, false);
  }

 private:
  Result<std::unique_ptr<PipeInstance>> create(asio::io_context& io, bool first) {
    const auto number = ++created_;
    journal_->add("create " + std::to_string(number) + (first ? " first" : ""));
    if (number >= script_.stop_at_create) script_.stop->store(true);
    return std::make_unique<Instance>(io, number, script_.connect_error, journal_);
  }

  class Instance final : public PipeInstance {
   public:
    Instance(asio::io_context& io, std::size_t number, std::error_code error,
             std::shared_ptr<Journal> journal)
        : io_(io), number_(number), error_(error), journal_(std::move(journal)) {}
    void start_connect(std::function<void(std::error_code)> done) override {
      asio::post(io_, [done = std::move(done), error = error_] { done(error); });
    }
    void cancel() override {}
    std::expected<std::string, std::string> verify_peer() override {
      return std::unexpected("scripted peer");
    }
    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(
        asio::mutable_buffer) override {
      co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
    }
    asio::awaitable<std::error_code> write_all(asio::const_buffer) override {
      co_return std::error_code();
    }
    void close() override { journal_->add("close " + std::to_string(number_)); }

   private:
    asio::io_context& io_;
    std::size_t number_;
    std::error_code error_;
    std::shared_ptr<Journal> journal_;
  };

  Script script_;
  std::shared_ptr<Journal> journal_;
  std::size_t created_ = 0;
};

}  // namespace veltro::helper::testing
