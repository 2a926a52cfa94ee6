#pragma once

#include <pthread.h>

#include <system_error>

// A reader-writer lock that lets a waiting writer in before new readers. The audio ring's
// readers are many (every listener, on every worker thread) and its writer is one; with the
// default reader preference a steady stream of short read holds can keep the source's write
// waiting indefinitely. Readers must not take it twice on one thread (nothing does: the
// ring's lock is always taken alone). Meets the SharedMutex requirements, so std::shared_lock
// and std::unique_lock work with it.
class WriterPreferringMutex {
  public:
    WriterPreferringMutex() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        const int result = pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        if (result != 0) {
            throw std::system_error(result, std::generic_category(), "pthread_rwlock_init");
        }
    }
    ~WriterPreferringMutex() { pthread_rwlock_destroy(&lock_); }

    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock() { pthread_rwlock_wrlock(&lock_); }
    bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

  private:
    pthread_rwlock_t lock_;
};
