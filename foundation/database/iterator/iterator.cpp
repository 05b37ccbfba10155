#include "foundation/database/iterator/iterator.hpp"

namespace foundation::database::iterator {

std::shared_ptr<Iterator> New() { return std::make_shared<Iterator>(); }

void Iterator::Finish(Error err) {
  {
    std::lock_guard<std::mutex> g(errLock_);
    err_ = std::move(err);
  }
  Next.Close();
  bool expected = false;
  if (doneClosed_.compare_exchange_strong(expected, true)) Done.Close();
}

void Iterator::Cancel() {
  bool expected = false;
  if (doneClosed_.compare_exchange_strong(expected, true)) Done.Close();
}

Error Iterator::Err() const {
  std::lock_guard<std::mutex> g(errLock_);
  return err_;
}

}  // namespace foundation::database::iterator
