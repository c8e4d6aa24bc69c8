// A transport for tests of the server's own loop on any system: it keeps a journal of what the
// server does with its instances, and every wait for a client ends at once (with a scripted error
// or none). Unless a client is scripted, every client is turned away by the peer check, so no
// connection is ever served.
//
// A scripted client is admitted and races the server's end of the connection: one of its
// operations completes in the system exactly as the server decides to end the connection (its
// watch: a stop, a reply not taken; or the end of the linger after a refused line), so that the
// cancel finds nothing pending and the operation's completion runs after it, as a completion queued
// behind the deciding timer does. Operations before the racing one complete at once. Any later
// operation stays pending until a cancel aborts it; one that nothing aborts completes only when the
// client acts again (it closes its end, or takes the rest of the reply) kClientsNextMoveAfter
// later, which only a server that forgot its decision waits for.
#pragma once

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "veltro/helper/pipe.h"

namespace veltro::helper::testing {

class ScriptedTransport final : public PipeTransport {
 public:
  // Which of a served client's operations completes as the server decides to end the connection.
  enum class Race : std::uint8_t {
    // Its first read, which brings part of a line (no line feed).
    read,
    // The first piece of the reply to its first line (a ping): the transport writes a reply in two
    // pieces, as a composed write does when the system takes part of it.
    write,
    // The first read of the linger after the reply to a line too long (the end of the linger
    // decides, not the watch).
    linger,
  };
  struct Client {
    Race race = Race::read;
    // The stop flag is set as the racing operation starts; otherwise the watch ends the
    // connection for a reply not taken (a short reply time limit), or the linger ends it.
    bool stop = true;
  };
  struct Script {
    std::error_code connect_error;
    // The stop flag is set when this many instances have been created, the claimed one included.
    std::size_t stop_at_create = 3;
    StopFlag stop;
    std::optional<Client> client;
  };
  // What the racing read brings: part of a line.
  static constexpr std::string_view kPartOfALine = R"({"op":"pi)";
  static constexpr std::chrono::seconds kClientsNextMoveAfter{10};
  static constexpr std::string_view kClientImage = R"(C:\Program Files\Veltro\Veltro.exe)";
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
    return std::make_unique<Instance>(io, number, script_, journal_);
  }

  class Instance final : public PipeInstance {
   public:
    Instance(asio::io_context& io, std::size_t number, const Script& script,
             std::shared_ptr<Journal> journal)
        : io_(io),
          number_(number),
          error_(script.connect_error),
          client_(script.client),
          stop_(script.stop),
          journal_(std::move(journal)) {}
    void start_connect(std::function<void(std::error_code)> done) override {
      asio::post(io_, [done = std::move(done), error = error_] { done(error); });
    }

    // The first cancel while the racing operation waits finds nothing to abort: the operation
    // has just completed. Every other cancel aborts what waits.
    void cancel() override {
      if (pending_ == nullptr) {
        journal_->add("cancel: nothing pending");
        return;
      }
      if (pending_->racing && !raced_) {
        raced_ = true;
        pending_->completed_at_the_cancel = true;
        journal_->add("cancel: nothing pending, " + pending_->name + " has just completed");
      } else {
        journal_->add("cancel: " + pending_->name + " aborted");
      }
      pending_->timer.cancel();
    }

    std::expected<std::string, std::string> verify_peer() override {
      if (!client_) return std::unexpected("scripted peer");
      return std::string(kClientImage);
    }

    asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(
        asio::mutable_buffer buffer) override {
      if (!client_) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
      const std::string name = "read " + std::to_string(++reads_);
      journal_->add(name);
      if (client_->race == Race::write && reads_ == 1) {
        co_return std::pair{std::error_code(), fill(buffer, "{\"op\":\"ping\"}\n")};
      }
      if (client_->race == Race::linger && !replied_) {
        // A line that never ends: whole buffers without a line feed, until the server refuses it.
        std::memset(buffer.data(), 'x', buffer.size());
        co_return std::pair{std::error_code(), buffer.size()};
      }
      const bool racing = !raced_ && (client_->race == Race::read || client_->race == Race::linger);
      const Outcome outcome = co_await wait(name, racing);
      if (outcome == Outcome::aborted) {
        co_return std::pair{std::error_code(asio::error::operation_aborted), std::size_t{0}};
      }
      if (outcome == Outcome::clients_next_move) {
        co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};  // it closed
      }
      co_return std::pair{std::error_code(), fill(buffer, kPartOfALine)};
    }

    asio::awaitable<std::error_code> write_all(asio::const_buffer) override {
      if (!client_) co_return std::error_code();
      // Two pieces, each a write of its own, as a composed write makes them.
      for (int piece = 1; piece <= 2; ++piece) {
        const std::string name = "write " + std::to_string(++writes_);
        journal_->add(name);
        if (client_->race == Race::linger) continue;  // taken at once
        const bool racing = !raced_ && client_->race == Race::write;
        const Outcome outcome = co_await wait(name, racing);
        if (outcome == Outcome::aborted) co_return std::error_code(asio::error::operation_aborted);
      }
      replied_ = true;
      co_return std::error_code();
    }

    void close() override { journal_->add("close " + std::to_string(number_)); }

   private:
    enum class Outcome : std::uint8_t { completed_at_the_cancel, aborted, clients_next_move };
    struct Pending {
      explicit Pending(asio::io_context& io) : timer(io) {}
      asio::steady_timer timer;
      std::string name;
      bool racing = false;
      bool completed_at_the_cancel = false;
    };

    // One operation in the system: it ends at a cancel, or when the client acts again.
    asio::awaitable<Outcome> wait(std::string name, bool racing) {
      Pending pending(io_);
      pending.name = std::move(name);
      pending.racing = racing;
      if (racing && client_->stop) stop_->store(true);
      pending_ = &pending;
      pending.timer.expires_after(kClientsNextMoveAfter);
      std::error_code cancelled;
      co_await pending.timer.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      pending_ = nullptr;
      if (pending.completed_at_the_cancel) co_return Outcome::completed_at_the_cancel;
      if (cancelled) co_return Outcome::aborted;
      journal_->add("the client acts again: " + pending.name + " completes");
      co_return Outcome::clients_next_move;
    }

    static std::size_t fill(asio::mutable_buffer buffer, std::string_view bytes) {
      const std::size_t n = std::min(buffer.size(), bytes.size());
      std::memcpy(buffer.data(), bytes.data(), n);
      return n;
    }

    asio::io_context& io_;
    std::size_t number_;
    std::error_code error_;
    std::optional<Client> client_;
    StopFlag stop_;
    std::shared_ptr<Journal> journal_;
    Pending* pending_ = nullptr;
    bool raced_ = false;
    bool replied_ = false;
    int reads_ = 0;
    int writes_ = 0;
  };

  Script script_;
  std::shared_ptr<Journal> journal_;
  std::size_t created_ = 0;
};

}  // namespace veltro::helper::testing
