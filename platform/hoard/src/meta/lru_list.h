// LruList: an intrusive doubly linked list of hooks, most recently used at the front.
//
// Elements embed an LruHook; linking, unlinking and moving to the front are O(1) and allocate
// nothing, so eviction walks from the back without ever copying the set of keys.
#pragma once

namespace hoard::meta {

struct LruHook {
    LruHook* prev = nullptr;
    LruHook* next = nullptr;
    bool linked() const { return prev != nullptr; }
};

class LruList {
public:
    LruList() { head_.prev = head_.next = &head_; }
    LruList(const LruList&) = delete;
    LruList& operator=(const LruList&) = delete;

    void PushFront(LruHook* hook)
    {
        hook->next = head_.next;
        hook->prev = &head_;
        head_.next->prev = hook;
        head_.next = hook;
    }
    static void Unlink(LruHook* hook)
    {
        hook->prev->next = hook->next;
        hook->next->prev = hook->prev;
        hook->prev = hook->next = nullptr;
    }
    void MoveToFront(LruHook* hook)
    {
        Unlink(hook);
        PushFront(hook);
    }
    // Least recently used hook, or null when empty.
    LruHook* Back() { return head_.prev == &head_ ? nullptr : head_.prev; }
    // The next more recently used hook, or null at the front.
    LruHook* Newer(LruHook* hook) { return hook->prev == &head_ ? nullptr : hook->prev; }
    bool empty() const { return head_.next == &head_; }

private:
    LruHook head_;
};

}  // namespace hoard::meta
