#include "foundation/utils/once_again.hpp"

namespace foundation::utils {

void OnceAgain::Do(const std::function<void()>& f) {
  if (done_.load() != 0) return;
  doSlow(f);
}

void OnceAgain::doSlow(const std::function<void()>& f) {
  waiters_.fetch_add(1);
  // The last caller to leave opens the way for the next burst; this also
  // runs when f throws.
  struct Leave {
    OnceAgain* o;
    ~Leave() {
      if (o->waiters_.fetch_sub(1) == 1) o->done_.store(0);
    }
  } leave{this};
  std::lock_guard<std::mutex> l(m_);
  if (done_.load() == 0) {
    struct MarkDone {
      OnceAgain* o;
      ~MarkDone() { o->done_.store(1); }
    } mark{this};
    f();
  }
}

}  // namespace foundation::utils
