#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

// The admissions of HLS players under way, by lsid. A player's first media-playlist request
// admits it (listener limit, listener_add webhook) and registers its listener entry; a player
// that retries while a slow webhook runs, or asks several times at once, must not be admitted
// twice (two webhooks, two entries under one id). So one request of an lsid admits the
// player, and every other request of that lsid that comes meanwhile waits until that
// admission has ended and then goes on as a request of a known player (or, when the
// admission failed, tries its own).
//
// Any thread: one mutex guards the table. The check whether the player is registered runs
// under it, so a request never misses both the registered player and the admission that
// registers it.
class HLSPlayerAdmissions : public std::enable_shared_from_this<HLSPlayerAdmissions> {
  public:
    // One admission under way. It ends (and the requests waiting for it resume) at end(), or
    // when the last copy goes, whichever comes first: a request dropped on the way cannot
    // leave its waiters behind.
    class Admission {
      public:
        Admission(std::shared_ptr<HLSPlayerAdmissions> table, uint64_t lsid);
        ~Admission();
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

        // Call once the player is registered (or refused). Idempotent.
        void end();

      private:
        std::shared_ptr<HLSPlayerAdmissions> table_;
        const uint64_t lsid_;
        std::atomic<bool> ended_{false};
    };

    enum class TurnKind {
        Known,  // the player is registered
        Admit,  // this request admits it and holds the admission
        Wait,   // another request admits it; `resume` runs when that has ended
    };
    struct Turn {
        TurnKind kind = TurnKind::Known;
        std::shared_ptr<Admission> admission;  // with Admit
    };

    static std::shared_ptr<HLSPlayerAdmissions> create();

    // What a request of the lsid does. `registered` (called under the table's lock, so it may
    // only look the player up) says whether the player is registered already. With Wait,
    // `resume` is kept and runs once, on the thread that ends the admission, outside the lock;
    // it must post its work to the request's own strand.
    Turn enter(uint64_t lsid, const std::function<bool()>& registered,
               std::function<void()> resume);

    // Admissions under way (for tests).
    size_t pending() const;

  private:
    HLSPlayerAdmissions() = default;
    void finish(uint64_t lsid);

    mutable std::mutex mutex_;
    // The requests waiting for each admission under way.
    std::map<uint64_t, std::vector<std::function<void()>>> waiting_;
};
