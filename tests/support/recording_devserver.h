#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devserver/devserver.h"

// ovr-devserver run in-process by a test, with the lines it logs kept for assertions.
namespace ovl::testing {

class RecordingDevServer {
 public:
  // Starts the server with `options` (their log is replaced); a failure fails the test.
  void Start(devserver::Options options) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    auto started = devserver::Server::Start(options);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
  }

  // The lines the server logged since the last call.
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

  devserver::Server* operator->() const { return server_.get(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<devserver::Server> server_;
};

}  // namespace ovl::testing
