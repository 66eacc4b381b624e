// Everything the graph keeps about one route, in one `RouteState`: registration, latest envelope, history,
// audit list, stored payloads and the links other routes hold to it (connection sinks, materializer
// targets, the write binding of a request route, the mailboxes it feeds or delivers). The graph owns the states; they never
// move and are never removed, so links are plain pointers (held in `Link`, which keeps a const route's links const).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/shared_text.hpp"
#include "core/envelope.hpp"
#include "core/mailbox.hpp"
#include "core/payload.hpp"
#include "core/port_descriptor.hpp"
#include "base/ring.hpp"
#include "core/route.hpp"
#include "core/write_binding.hpp"

namespace velmora::core {

// ---------------------------------------------------------------------------------------------------------
// Links

// A pointer held by a route's record that passes on the record's constness: through a const route, what it points
// to (another route, a mailbox, the descriptor it owns) is const too, so a read of the graph hands out nothing
// through which a change can be made. `P` is a plain pointer (a link to a record the graph owns) or a
// `unique_ptr` (a record the route owns). It costs what the pointer costs.
template <class P>
class Link {
public:
    using element_type = std::remove_reference_t<decltype(*std::declval<P&>())>;
    constexpr Link() noexcept = default;
    constexpr Link(std::nullptr_t) noexcept {}
    Link(P p) noexcept : p_(std::move(p)) {}
    Link& operator=(P p) noexcept {
        p_ = std::move(p);
        return *this;
    }
    void reset() noexcept { p_ = P(); }

    element_type* get() noexcept { return raw(); }
    const element_type* get() const noexcept { return raw(); }
    element_type* operator->() noexcept { return raw(); }
    const element_type* operator->() const noexcept { return raw(); }
    element_type& operator*() noexcept { return *raw(); }
    const element_type& operator*() const noexcept { return *raw(); }
    operator element_type*() noexcept { return raw(); }
    operator const element_type*() const noexcept { return raw(); }

    friend bool operator==(const Link& a, std::nullptr_t) noexcept { return a.raw() == nullptr; }
    friend bool operator==(const Link& a, const element_type* b) noexcept { return a.raw() == b; }
    friend bool operator==(const Link& a, element_type* b) noexcept { return a.raw() == b; }
    friend bool operator==(const Link& a, const Link& b) noexcept { return a.raw() == b.raw(); }

private:
    element_type* raw() const noexcept {
        if constexpr (std::is_pointer_v<P>) return p_;
        else return p_.get();
    }
    P p_ = P();
};

// ---------------------------------------------------------------------------------------------------------
// Per-route records

enum class AuditAction : std::uint8_t { Write, PayloadOpen };
std::string_view audit_action_text(AuditAction action) noexcept;

struct AuditEntry {
    std::optional<std::uint64_t> seq_source;
    Route route;
    AuditAction action = AuditAction::Write;
    std::optional<std::string> payload_id;  // the opened payload id of a "payload_open" entry
    std::string actor;                      // the writer's producer_id, or "reader"
};

// One entry of the payload store: the block stored under the payload id made of the route's display text and
// `seq`. `stamp` orders the entries of the whole graph by the time they were stored.
struct StoredPayload {
    std::uint64_t seq;
    SharedPayload block;
    std::uint64_t stamp;
};

// The fields an emit touches come first, together, so that an emit into a route not used for a while
// misses the cache on as few lines as possible.
struct RouteState {
    Route route;
    // Registration: the descriptor is present once the route is registered, together with its policy and cap.
    Link<std::unique_ptr<PortDescriptor>> descriptor;
    std::optional<std::uint64_t> cap;  // nothing: unbounded
    // The marks the builder gives this route's envelopes, without and with a control epoch; they depend on
    // nothing else, so every envelope shares one of the two lists.
    TaintList builder_marks[2];
    bool routed = false;       // emits take the full propagation path
    bool has_history = false;  // made at the first emit, never removed
    // The descriptor texts the builder copies into every envelope, set at registration (they never change
    // afterwards), so that an emit does not read the descriptor.
    std::string_view clock_domain;
    std::string_view credit_class;
    std::span<const std::string_view> capabilities;
    std::uint64_t fixed_codes = 0;  // the three above as the envelope records code them (ClosedEnvelope::fixed_codes)

    Envelope latest;
    // Adjacent history pairs whose sequence number does not rise. While it is 0 the history is sorted and can
    // be searched by halving; only a latest envelope stored with a lower number breaks the order.
    std::size_t history_descents = 0;
    base::Ring<Envelope> history;  // oldest first

    // This route's entries of the payload store, sorted by sequence number. Entries are kept per route, so a
    // release never touches another route's payload, even when two routes form the same payload ids.
    base::Ring<StoredPayload> payloads;

    std::vector<AuditEntry> audit;  // empty: the route has no audit list
    // Where the "write" entry of the last writer is in `audit` (past the end: not known), with that writer's
    // producer text. The text is held, so a writer that carries the same shared text is recognised by its
    // address and its entry updated without a search.
    base::SharedText audit_writer;
    std::size_t audit_writer_slot = static_cast<std::size_t>(-1);

    RetentionPolicy policy;                // present once registered
    std::vector<Link<RouteState*>> sinks;    // connection sinks, in connect order
    std::vector<Link<RouteState*>> targets;  // materializer targets, in registration order
    std::shared_ptr<const WriteBinding> binding;  // the binding whose request route this is
    // The producer text of the mirrors this route's binding writes (its display text), made at the first.
    base::SharedText reconciler_text;
    // The mailbox that queues this route's envelopes (the first by name whose ingress route this is), and the
    // mailbox whose queue is delivered on this route (the last registered whose egress route this is).
    Link<MailboxState*> mailbox_in;
    Link<MailboxState*> mailbox_out;
    // The number of the last propagation plan that writes this route, so that the plan finds a route it
    // writes twice without a search.
    std::uint64_t plan_mark = 0;

    bool registered() const noexcept { return descriptor != nullptr; }
};

struct Edge {
    Link<RouteState*> source;
    Link<RouteState*> sink;
};

}  // namespace velmora::core
