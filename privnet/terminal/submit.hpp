// Submit control: the queue through which operations hand their messages
// to a terminal's sender.
//
// PlainChannel queues a message and returns; FairChannel also waits until
// the sender has taken it, so that every submitter gets its turn. Both
// have room for the size given at creation (the terminal's queue size);
// the room is used as messages arrive, not reserved up front.
#pragma once

#include <cstddef>
#include <memory>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/container/container.hpp"
#include "privnet/terminal/errors.hpp"

namespace privnet::terminal {

using Duration = foundation::concurrency::Duration;

// One submitted message, as the sender takes it from the queue.
class SubmitControlItem {
 public:
  virtual ~SubmitControlItem() = default;
  // Takes the message. REQUIRES: called once, by the sender.
  virtual foundation::container::Container Accept() = 0;
  virtual bool HighPriority() const = 0;
};

using SubmitItem = std::unique_ptr<SubmitControlItem>;

class SubmitControl {
 public:
  virtual ~SubmitControl() = default;
  // The queue the sender reads.
  virtual foundation::concurrency::Channel<SubmitItem> Recv() = 0;
  // Submits one message. Errors: ErrStopping when the context ends first,
  // ErrTimeout when the timeout passes first. A timeout of zero or less
  // waits without limit. Safe from any number of threads.
  virtual Error Submit(foundation::container::Container c, bool highPriority, Duration timeout) = 0;
};

class PlainChannelItem final : public SubmitControlItem {
 public:
  PlainChannelItem(foundation::container::Container data, bool highPriority)
      : data_(std::move(data)), highPriority_(highPriority) {}
  foundation::container::Container Accept() override { return std::move(data_); }
  bool HighPriority() const override { return highPriority_; }

 private:
  foundation::container::Container data_;
  bool highPriority_;
};

class FairChannelItem final : public SubmitControlItem {
 public:
  FairChannelItem(foundation::container::Container data, bool highPriority)
      : data_(std::move(data)), highPriority_(highPriority) {}
  // Closes Read(), releasing the submitter, then hands over the message.
  foundation::container::Container Accept() override;
  bool HighPriority() const override { return highPriority_; }
  // Closed once the item is accepted.
  foundation::concurrency::Signal Read() const { return read_; }

 private:
  foundation::container::Container data_;
  foundation::concurrency::Signal read_;
  bool highPriority_;
};

// Submit returns as soon as the queue has taken the message; timeout text
// "plain channel submit timeout".
class PlainChannel final : public SubmitControl {
 public:
  PlainChannel(foundation::concurrency::Context ctx, size_t size)
      : ctx_(std::move(ctx)), queue_(size) {}
  foundation::concurrency::Channel<SubmitItem> Recv() override { return queue_; }
  Error Submit(foundation::container::Container c, bool highPriority, Duration timeout) override;

 private:
  const foundation::concurrency::Context ctx_;
  const foundation::concurrency::Channel<SubmitItem> queue_;
};

// Submit returns once the sender has accepted the message; one timeout
// spans both waits; timeout text "fair channel submit timeout".
class FairChannel final : public SubmitControl {
 public:
  FairChannel(foundation::concurrency::Context ctx, size_t size)
      : ctx_(std::move(ctx)), queue_(size) {}
  foundation::concurrency::Channel<SubmitItem> Recv() override { return queue_; }
  Error Submit(foundation::container::Container c, bool highPriority, Duration timeout) override;

 private:
  const foundation::concurrency::Context ctx_;
  const foundation::concurrency::Channel<SubmitItem> queue_;
};

std::shared_ptr<PlainChannel> NewPlainChannel(foundation::concurrency::Context ctx, size_t size);
std::shared_ptr<FairChannel> NewFairChannel(foundation::concurrency::Context ctx, size_t size);

}  // namespace privnet::terminal
