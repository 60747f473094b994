// The relays of one running tunnel on one loop, which a reload that
// supersedes the tunnel ends once its drain limit has passed. Used on that
// loop's thread only: a relay links itself in as it starts and out as it
// ends, and the drain walks the list there, so that nothing is locked and an
// accept pays nothing for it.
#pragma once

#include "tunnel/telemetry/connection_end.h"

namespace halvorine {

class DrainList {
public:
    struct Entry {
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        virtual void drain() = 0;

        Entry* prev = nullptr;
        Entry* next = nullptr;

    protected:
        ~Entry() = default;
    };

    DrainList() = default;
    DrainList(const DrainList&) = delete;
    DrainList& operator=(const DrainList&) = delete;

    // Whether the tunnel's relays on this loop are ended: a relay that
    // starts after ends at once.
    bool drained() const { return drained_; }

    void add(Entry& entry) {
        entry.prev = nullptr;
        entry.next = first_;
        if (first_ != nullptr) first_->prev = &entry;
        first_ = &entry;
    }
    void remove(Entry& entry) {
        if (entry.prev != nullptr) entry.prev->next = entry.next;
        else if (first_ == &entry) first_ = entry.next;
        if (entry.next != nullptr) entry.next->prev = entry.prev;
        entry.prev = entry.next = nullptr;
    }

    // Ends every relay of the list, each as its relay's end does.
    void drainAll() {
        drained_ = true;
        // A drain closes both streams, which only completes the relay's
        // waits later: no entry leaves the list meanwhile.
        for (Entry* entry = first_; entry != nullptr; entry = entry->next) entry->drain();
    }

private:
    Entry* first_ = nullptr;
    bool drained_ = false;
};

// A relay's place in its tunnel's list for as long as it runs.
template <class Ends>
class DrainHook final : public DrainList::Entry {
public:
    DrainHook(DrainList* list, Ends& ends) : list_(list), ends_(ends) {
        if (list_ == nullptr) return;
        list_->add(*this);
        if (list_->drained()) drain();
    }
    DrainHook(const DrainHook&) = delete;
    DrainHook& operator=(const DrainHook&) = delete;
    ~DrainHook() {
        if (list_ != nullptr) list_->remove(*this);
    }

    void drain() override { ends_.closeBoth(ConnectionEnd::Drain); }

private:
    DrainList* list_;
    Ends& ends_;
};

}  // namespace halvorine
