// The whole changeable state of a graph as one text, for the tests that hold a call to "as it was, or as one
// clean call leaves it": every field a call can change, the links between routes by name, and which envelopes
// and payload blocks are one object (numbered in the order the dump meets them), so that two graphs built by
// the same calls dump the same text. Left out: the wall-clock time of each envelope, the room containers keep,
// the read side's caches, a plan's scratch marks and the mirrors' producer text (made once, before the change
// of the first mirror write, and always the route's display text), which no call's answer depends on.
#include "core/graph_core.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace velmora::core {
namespace {

class Dump {
public:
    std::string out;

    Dump& operator<<(std::string_view s) {
        out.append(s);
        return *this;
    }
    Dump& operator<<(std::uint64_t n) {
        out.append(std::to_string(n));
        return *this;
    }
    Dump& opt(const std::optional<std::uint64_t>& n) {
        return n ? *this << *n : *this << "-";
    }
    Dump& route(const Route& r) {
        if (!r) return *this << "-";
        return *this << r->display() << "#" << r->schema().schema_id;
    }
    Dump& route(const RouteState* st) { return st ? route(st->route) : *this << "-"; }
    Dump& block(const SharedPayload& p) {
        if (p.view().data() == nullptr) return *this << "[]";
        return *this << "[b" << number(blocks_, p.view().data()) << ":" << quoted(p.view()) << "]";
    }
    Dump& marks(const TaintList& list) {
        for (const TaintMark& m : list) *this << " " << std::uint64_t{m.domain} << ":" << m.value_id << ":" << m.origin_id;
        return *this;
    }
    Dump& envelope(const Envelope& e) {
        if (!e) return *this << "{}";
        *this << "{e" << number(envelopes_, e.get()) << " ";
        route(e->route) << " seq " << e->seq_source << " by " << e->producer.producer_id.view() << "/"
                        << std::uint64_t{e->producer.kind} << " epoch ";
        opt(e->control_epoch()) << " id " << e->payload_id() << " " << e->clock_domain() << " " << e->credit_class()
                                << " caps " << std::uint64_t{e->capabilities().size()} << " taints";
        marks(e->taints);
        if (const LineageBox& l = e->lineage()) {
            for (const auto* id : {&l->lineage_parent_id, &l->correlation_id, &l->causality_id, &l->trace_id})
                *this << " " << (*id ? quoted(**id) : "-");
        }
        *this << " guards " << std::uint64_t{e->guards().size()} << " inline " << quoted(e->inline_bytes().view())
              << " payload ";
        return block(e->payload) << "}";
    }

private:
    static std::string quoted(std::string_view s) {
        std::string q = "\"";
        for (unsigned char c : s) {
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                q += static_cast<char>(c);
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                q += "\\x";
                q += hex[c >> 4];
                q += hex[c & 15];
            }
        }
        return q + "\"";
    }
    static std::uint64_t number(std::unordered_map<const void*, std::uint64_t>& seen, const void* p) {
        return seen.try_emplace(p, seen.size()).first->second;
    }
    std::unordered_map<const void*, std::uint64_t> blocks_;
    std::unordered_map<const void*, std::uint64_t> envelopes_;
};

// One route's state: every field a call can change, the links to other routes by their names.
void dump_route(Dump& d, const RouteState* s) {
    d << "route ";
    d.route(s->route) << "\n";
    if (s->descriptor) {
        const PortDescriptor& p = *s->descriptor;
        d << " descriptor " << p.payload_open_policy << " " << p.backpressure_policy << " " << p.clock_domain << "\n";
    }
    d << " policy ";
    d.opt(s->policy.history_limit) << " " << s->policy.latest_replay_policy << " " << s->policy.durability_class
                                   << " " << s->policy.replay_window << " " << s->policy.payload_retention_policy
                                   << " cap ";
    d.opt(s->cap) << " marks";
    for (const TaintList& marks : s->builder_marks) d.marks(marks) << " /";
    d << " routed " << std::uint64_t{s->routed}
                  << " has_history " << std::uint64_t{s->has_history} << " " << s->clock_domain << " "
                  << s->credit_class << " caps " << std::uint64_t{s->capabilities.size()} << "\n";
    d << " latest ";
    d.envelope(s->latest) << "\n history (descents " << std::uint64_t{s->history_descents} << ")";
    for (std::size_t i = 0; i < s->history.size(); ++i) d.envelope(s->history[i]);
    d << "\n store";
    for (std::size_t i = 0; i < s->payloads.size(); ++i) {
        const StoredPayload& p = s->payloads[i];
        d << " (" << p.seq << " stamp " << p.stamp << " ";
        d.block(p.block) << ")";
    }
    d << "\n audit (writer " << s->audit_writer.view() << " slot "
      << (s->audit_writer_slot == static_cast<std::size_t>(-1) ? "-" : std::to_string(s->audit_writer_slot))
      << ")";
    for (const AuditEntry& a : s->audit) {
        d << " (" << audit_action_text(a.action) << " ";
        d.opt(a.seq_source) << " ";
        d.route(a.route) << " " << (a.payload_id ? *a.payload_id : "-") << " " << a.actor << ")";
    }
    d << "\n sinks";
    for (const RouteState* t : s->sinks) d << " ", d.route(t);
    d << "\n targets";
    for (const RouteState* t : s->targets) d << " ", d.route(t);
    d << "\n binding ";
    d.route(s->binding ? s->binding->desired : Route()) << " mailbox in " << (s->mailbox_in ? s->mailbox_in->name : "-")
                                                        << " out " << (s->mailbox_out ? s->mailbox_out->name : "-")
                                                        << "\n";
}

}  // namespace

std::string GraphCore::dump_state() const {
    Dump d;
    // The states in key order. One that a call found or made but left as a fresh state (a lookup, or a
    // registration undone in full) dumps nothing, as in a graph that never looked it up.
    std::vector<const RouteState*> states;
    for (const auto& [route, st] : states_) states.push_back(st.get());
    auto key = [](const RouteState* s) { return std::pair(s->route->display(), s->route->schema().schema_id); };
    std::sort(states.begin(), states.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
    for (const RouteState* s : states) {
        // A fresh state holds no envelope or block: dumping one numbers nothing.
        RouteState fresh;
        fresh.route = s->route;
        Dump blank;
        dump_route(blank, &fresh);
        const std::size_t at = d.out.size();
        dump_route(d, s);
        if (std::string_view(d.out).substr(at) == blank.out) d.out.resize(at);
    }
    d << "edges";
    for (const Edge& e : edges_) {
        d << " ";
        d.route(e.source) << ">";
        d.route(e.sink);
    }
    // Registration order among routes that share a display text (they share payload ids).
    std::vector<std::pair<std::string_view, const std::vector<RouteState*>*>> displays;
    for (const auto& [text, list] : routes_by_display_)
        if (!list.empty()) displays.emplace_back(text, &list);
    std::sort(displays.begin(), displays.end());
    d << "\ndisplays";
    for (const auto& [text, list] : displays) {
        d << " " << text << ":";
        for (const RouteState* s : *list) d << s->route->schema().schema_id << ",";
    }
    d << "\nregistered " << std::uint64_t{sorted_routes_.size() + unsorted_routes_.size()}
      << "\nmaterializer generation " << materializer_generation_ << " store stamp " << store_stamp_ << "\n";
    for (const auto& [name, b] : mailboxes_) {
        d << "mailbox " << name << " ";
        d.route(b.ingress_route) << " ";
        d.route(b.egress_route) << " capacity " << b.capacity << " policies " << std::uint64_t{b.ordering_policy} << "/"
                                << std::uint64_t{b.overflow_policy} << "/" << std::uint64_t{b.delivery_mode}
                                << " blocked " << b.blocked_writes() << " dropped " << b.dropped_messages() << " coalesced "
                                << b.coalesced_messages() << " delivered " << b.delivered_messages() << " largest "
                                << b.largest_queue_depth() << " depth " << b.depth() << " draining "
                                << std::uint64_t{b.draining()} << " queue";
        for (std::size_t i = 0; i < b.queue().size(); ++i) d.envelope(b.queue()[i]);
        d << "\n";
    }
    for (const auto& [name, b] : bindings_) {
        d << "binding " << name << " ";
        d.route(b->request) << "\n";
    }
    for (const auto& [name, loop] : control_loops_) {
        d << "loop " << name << " epoch " << loop.epoch << " ";
        d.route(loop.write_request) << "\n";
    }
    // Between calls no delivery is under way and no journal is held or open, or keeps an erased audit entry.
    d << "deliveries " << std::uint64_t{delivery_depth_} << " journal " << std::uint64_t{journal_.used_} << " side "
      << std::uint64_t{journal_.erased_.size()} << " held " << std::uint64_t{held_} << "\n";
    return std::move(d.out);
}

}  // namespace velmora::core
