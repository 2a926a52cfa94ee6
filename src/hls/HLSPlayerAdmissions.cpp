/*
 * Implements the per-lsid admission table. enter decides under the lock and opens an entry for the
 * admitting request. The Admission it returns calls finish on end or on destruction, which removes
 * the entry and runs the queued resumes outside the lock.
 */
#include "hls/HLSPlayerAdmissions.h"

#include <utility>

HLSPlayerAdmissions::Admission::Admission(std::shared_ptr<HLSPlayerAdmissions> table, uint64_t lsid)
    : table_(std::move(table)), lsid_(lsid) {}

HLSPlayerAdmissions::Admission::~Admission() {
    end();
}

void HLSPlayerAdmissions::Admission::end() {
    // exchange lets only the first of end() and the destructor call finish.
    if (!ended_.exchange(true)) {
        table_->finish(lsid_);
    }
}

std::shared_ptr<HLSPlayerAdmissions> HLSPlayerAdmissions::create() {
    // The constructor is private, so make_shared cannot reach it; shared ownership is needed
    // because enter calls shared_from_this.
    return std::shared_ptr<HLSPlayerAdmissions>(new HLSPlayerAdmissions());
}

HLSPlayerAdmissions::Turn HLSPlayerAdmissions::enter(uint64_t lsid,
                                                     const std::function<bool()>& registered,
                                                     std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (registered()) {
        return {TurnKind::Known, nullptr};
    }
    auto it = waiting_.find(lsid);
    if (it != waiting_.end()) {
        it->second.push_back(std::move(resume));
        return {TurnKind::Wait, nullptr};
    }
    // The empty list marks the admission as under way, and its presence sends later requests to
    // Wait.
    waiting_.emplace(lsid, std::vector<std::function<void()>>{});
    return {TurnKind::Admit, std::make_shared<Admission>(shared_from_this(), lsid)};
}

size_t HLSPlayerAdmissions::pending() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void HLSPlayerAdmissions::finish(uint64_t lsid) {
    std::vector<std::function<void()>> resumes;
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(lsid);
        if (it == waiting_.end()) {
            return;
        }
        resumes = std::move(it->second);
        waiting_.erase(it);
    }
    for (auto& resume : resumes) {
        if (resume) {
            resume();
        }
    }
}
