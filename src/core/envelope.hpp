// Envelopes: one emitted item of a route. The engine builds each envelope once and shares it, immutable,
// between the route's latest slot, its history, result lists and the Python objects that show it; a change
// (new taint marks) always makes a new record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ref_count.hpp"
#include "core/model.hpp"
#include "core/payload.hpp"
#include "core/route.hpp"

namespace velmora::core {

// The fixed texts envelopes carry. Texts that only ever take one of a few constant values are held as views
// of these, so building an envelope copies no text.
inline constexpr std::string_view kInMemoryRuntime = "runtime:in_memory";
inline constexpr std::string_view kIdentityCodec = "identity";

// Lineage texts. An envelope without a record has none of them, except the causality id that its control
// epoch gives it, so the builder allocates nothing for them.
struct LineageIds {
    std::optional<std::string> lineage_parent_id;
    std::optional<std::string> correlation_id;
    std::optional<std::string> causality_id;
    std::optional<std::string> trace_id;
};

// The taint marks of an envelope, in the order they were attached: an immutable list shared by counted
// reference, one pointer wide, between every envelope that carries the same marks (all envelopes a route's
// builder makes carry one of two lists), and no allocation at all when empty.
class TaintList {
public:
    TaintList() noexcept = default;
    explicit TaintList(std::vector<TaintMark> marks) : block_(marks.empty() ? nullptr : new Block{base::RefCount(1), std::move(marks)}) {}
    TaintList(const TaintList& o) noexcept : block_(o.block_) {
        if (block_) block_->refs.hold();
    }
    TaintList(TaintList&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    TaintList& operator=(TaintList o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~TaintList() {
        if (block_ && block_->refs.release()) delete block_;
    }

    bool empty() const noexcept { return !block_; }
    std::size_t size() const noexcept { return block_ ? block_->marks.size() : 0; }
    const TaintMark& operator[](std::size_t i) const noexcept { return block_->marks[i]; }
    const TaintMark* begin() const noexcept { return block_ ? block_->marks.data() : nullptr; }
    const TaintMark* end() const noexcept { return block_ ? block_->marks.data() + block_->marks.size() : nullptr; }

private:
    struct Block {
        base::RefCount refs;
        const std::vector<TaintMark> marks;
    };
    Block* block_ = nullptr;
};

// The lineage texts of the few envelopes that have them: one pointer, null when absent. Copies are deep.
class LineageBox {
public:
    LineageBox() noexcept = default;
    LineageBox(LineageIds ids) : ids_(std::make_unique<const LineageIds>(std::move(ids))) {}
    LineageBox(const LineageBox& o) : ids_(o.ids_ ? std::make_unique<const LineageIds>(*o.ids_) : nullptr) {}
    LineageBox(LineageBox&&) noexcept = default;
    LineageBox& operator=(LineageBox o) noexcept {
        ids_ = std::move(o.ids_);
        return *this;
    }

    explicit operator bool() const noexcept { return ids_ != nullptr; }
    const LineageIds& operator*() const noexcept { return *ids_; }
    const LineageIds* operator->() const noexcept { return ids_.get(); }

private:
    std::unique_ptr<const LineageIds> ids_;
};

// A fixed text with static storage (a literal, or a view of one): one pointer, its length found when read.
class StaticText {
public:
    constexpr StaticText() noexcept = default;  // ""
    constexpr StaticText(const char* literal) noexcept : text_(literal) {}
    // The view must be of a whole literal, so that a NUL follows its characters.
    constexpr StaticText(std::string_view literal) noexcept : text_(literal.empty() ? "" : literal.data()) {}

    std::string_view view() const noexcept { return text_; }
    operator std::string_view() const noexcept { return text_; }
    friend bool operator==(StaticText a, std::string_view b) noexcept { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, StaticText t) { return out << t.view(); }

private:
    const char* text_ = "";
};

// An owned text that most envelopes do not have: one pointer, null when absent. Copies are deep.
class OptionalText {
public:
    OptionalText() noexcept = default;
    OptionalText(std::nullopt_t) noexcept {}
    OptionalText(std::string text) : text_(std::make_unique<const std::string>(std::move(text))) {}
    OptionalText(const OptionalText& o) : text_(o.text_ ? std::make_unique<const std::string>(*o.text_) : nullptr) {}
    OptionalText(OptionalText&&) noexcept = default;
    OptionalText& operator=(OptionalText o) noexcept {
        text_ = std::move(o.text_);
        return *this;
    }

    bool has_value() const noexcept { return text_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string& operator*() const noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    void reset() noexcept { text_.reset(); }

private:
    std::unique_ptr<const std::string> text_;
};

// Bytes that most envelopes do not have: one pointer, empty when absent. Copies are deep.
class OptionalBytes {
public:
    OptionalBytes() noexcept = default;
    OptionalBytes(std::string bytes)
        : bytes_(bytes.empty() ? nullptr : std::make_unique<const std::string>(std::move(bytes))) {}
    OptionalBytes(const OptionalBytes& o) : bytes_(o.bytes_ ? std::make_unique<const std::string>(*o.bytes_) : nullptr) {}
    OptionalBytes(OptionalBytes&&) noexcept = default;
    OptionalBytes& operator=(OptionalBytes o) noexcept {
        bytes_ = std::move(o.bytes_);
        return *this;
    }

    bool empty() const noexcept { return bytes_ == nullptr; }
    std::size_t size() const noexcept { return bytes_ ? bytes_->size() : 0; }
    std::string_view view() const noexcept { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
    operator std::string_view() const noexcept { return view(); }

private:
    std::unique_ptr<const std::string> bytes_;
};

// The schedule guards of an envelope: one pointer, null while there are none (the usual case). Copies are deep.
class GuardList {
public:
    GuardList() noexcept = default;
    GuardList(const GuardList& o)
        : guards_(o.guards_ ? std::make_unique<std::vector<ScheduleGuard>>(*o.guards_) : nullptr) {}
    GuardList(GuardList&&) noexcept = default;
    GuardList& operator=(GuardList o) noexcept {
        guards_ = std::move(o.guards_);
        return *this;
    }

    void push_back(ScheduleGuard guard) {
        if (!guards_) guards_ = std::make_unique<std::vector<ScheduleGuard>>();
        guards_->push_back(std::move(guard));
    }
    bool empty() const noexcept { return !guards_ || guards_->empty(); }
    std::size_t size() const noexcept { return guards_ ? guards_->size() : 0; }
    const ScheduleGuard& operator[](std::size_t i) const noexcept { return (*guards_)[i]; }
    const ScheduleGuard* begin() const noexcept { return guards_ ? guards_->data() : nullptr; }
    const ScheduleGuard* end() const noexcept { return guards_ ? guards_->data() + guards_->size() : nullptr; }

private:
    std::unique_ptr<std::vector<ScheduleGuard>> guards_;
};

// What only a few envelopes carry (a control loop's tick): lineage texts, schedule guards, a payload id of its
// own and inline bytes, kept together in one allocation that exists only while one of them is present.
struct EnvelopeExtras {
    LineageBox lineage;
    GuardList guards;
    OptionalText payload_id_text;
    OptionalBytes inline_bytes;
};
inline const EnvelopeExtras kNoExtras{};

// The texts a record names by a small code in place of a pointer: every clock domain, credit class and
// capability list that a port descriptor or a control loop gives an envelope. Code 0 is what a default-built
// record has, the empty text or list.
inline constexpr std::string_view kClockDomains[] = {"", "ephemeral", "control_epoch", "monotonic"};
inline constexpr std::string_view kCreditClasses[] = {"", "bulk_payload", "control", "default"};
inline constexpr std::string_view kReadCapabilities[] = {"read"};
inline constexpr std::string_view kWriteCapabilities[] = {"write"};
inline constexpr std::span<const std::string_view> kCapabilityLists[] = {{}, kReadCapabilities, kWriteCapabilities};

// The codes of a text and of a capability list found by their characters (the slower way, see
// `fixed_text_code`), and the fault of a builder that asks a record to hold a time past its 48 bits.
unsigned text_code_by_content(std::span<const std::string_view> table, std::string_view text, std::string_view what);
unsigned capability_list_code_by_content(std::span<const std::string_view> list);
[[noreturn]] void time_out_of_range(std::uint64_t ms);

// The record's time, fixed-text codes and control epoch, in two words. The first holds the time in unix
// milliseconds in its low 48 bits (2^48 ms reach past the year 10000; a later time is an internal fault, never
// a silent wrap), the three two-bit codes in bits 48-53, and the epoch and extras flags in bits 54 and 55. The
// second holds the control epoch, unless the record has extras: then it points to them, and the epoch is kept
// beside them. Copies are deep.
class RecordStamp {
public:
    static constexpr unsigned kTimeBits = 48;
    static constexpr std::uint64_t kMaxTimeMs = (std::uint64_t{1} << kTimeBits) - 1;
    // The two-bit code fields, by their first bit.
    static constexpr unsigned kClockDomain = 48;
    static constexpr unsigned kCreditClass = 50;
    static constexpr unsigned kCapabilities = 52;
    static constexpr unsigned kCodeLimit = 4;

    RecordStamp() noexcept = default;
    RecordStamp(const RecordStamp& o) : word_(o.word_) {
        if (o.has_extras()) word_.extras = new ExtrasBlock(*o.word_.extras);
        bits_ = o.bits_;
    }
    RecordStamp(RecordStamp&& o) noexcept : bits_(std::exchange(o.bits_, 0)), word_(std::exchange(o.word_, Word{})) {}
    RecordStamp& operator=(RecordStamp o) noexcept {
        std::swap(bits_, o.bits_);
        std::swap(word_, o.word_);
        return *this;
    }
    ~RecordStamp() {
        if (has_extras()) delete word_.extras;
    }

    std::uint64_t time_ms() const noexcept { return bits_ & kMaxTimeMs; }
    void set_time_ms(std::uint64_t ms) {
        if (ms > kMaxTimeMs) [[unlikely]]
            time_out_of_range(ms);  // never wrapped into an earlier time
        bits_ = (bits_ & ~kMaxTimeMs) | ms;
    }

    unsigned code(unsigned field) const noexcept { return static_cast<unsigned>(bits_ >> field) & (kCodeLimit - 1); }
    void set_code(unsigned field, unsigned code) noexcept {
        bits_ = (bits_ & ~(std::uint64_t{kCodeLimit - 1} << field)) | (std::uint64_t{code} << field);
    }
    // All three code fields at once, as `ClosedEnvelope::fixed_codes` made them.
    void set_codes(std::uint64_t codes) noexcept { bits_ = (bits_ & ~kCodeFields) | codes; }
    static constexpr std::uint64_t kCodeFields = std::uint64_t{(1u << 6) - 1} << kClockDomain;

    std::optional<std::uint64_t> control_epoch() const noexcept {
        if (!(bits_ & kHasEpoch)) return std::nullopt;
        return has_extras() ? word_.extras->control_epoch : word_.epoch;
    }
    void set_control_epoch(std::optional<std::uint64_t> epoch) noexcept {
        bits_ = epoch ? bits_ | kHasEpoch : bits_ & ~kHasEpoch;
        (has_extras() ? word_.extras->control_epoch : word_.epoch) = epoch.value_or(0);
    }

    const EnvelopeExtras* extras() const noexcept { return has_extras() ? &word_.extras->extras : nullptr; }
    EnvelopeExtras& write_extras() {
        if (!has_extras()) {
            auto* block = new ExtrasBlock{{}, word_.epoch};
            word_.extras = block;
            bits_ |= kHasExtras;
        }
        return word_.extras->extras;
    }

private:
    static constexpr std::uint64_t kHasEpoch = std::uint64_t{1} << 54;
    static constexpr std::uint64_t kHasExtras = std::uint64_t{1} << 55;
    struct ExtrasBlock {
        EnvelopeExtras extras;
        std::uint64_t control_epoch;
    };
    union Word {
        std::uint64_t epoch = 0;
        ExtrasBlock* extras;
    };
    bool has_extras() const noexcept { return (bits_ & kHasExtras) != 0; }

    std::uint64_t bits_ = 0;
    Word word_;
};
static_assert(std::size(kClockDomains) <= RecordStamp::kCodeLimit && std::size(kCreditClasses) <= RecordStamp::kCodeLimit &&
              std::size(kCapabilityLists) <= RecordStamp::kCodeLimit);

// The code of a text in its table. The texts given are nearly always the very literals of the table (the linker
// keeps one copy of equal literals), so they are looked for by address first; one outside the table is a fault.
template <std::size_t N>
unsigned fixed_text_code(const std::string_view (&table)[N], std::string_view text, std::string_view what) {
    for (unsigned i = 0; i < N; ++i)
        if (table[i].data() == text.data() && table[i].size() == text.size()) return i;
    return text_code_by_content(table, text, what);
}

// The code of a capability list: a list of one name from the table's lists is looked for by address first.
inline unsigned capability_list_code(std::span<const std::string_view> list) {
    if (list.empty()) return 0;
    if (list.size() == 1)
        for (unsigned i = 1; i < std::size(kCapabilityLists); ++i)
            if (kCapabilityLists[i].size() == 1 && kCapabilityLists[i][0].data() == list[0].data() &&
                kCapabilityLists[i][0].size() == list[0].size())
                return i;
    return capability_list_code_by_content(list);
}

template <class T>
class CountedEnvelope;

// A field that belongs to where a record lives, not to its value: a copy of a record is a new record, so the
// copy's field starts afresh. The reference count (kept inside the record, so that record and count are one
// allocation; a copy is not yet referenced) and the mark of a record built in the room in front of its payload
// block (payload.hpp) are such fields.
template <class V>
class PlaceField {
public:
    PlaceField() noexcept = default;
    PlaceField(const PlaceField&) noexcept {}
    PlaceField& operator=(const PlaceField&) noexcept { return *this; }

private:
    template <class T>
    friend class CountedEnvelope;
    mutable V value_{};
};

// The record is laid out for the retained hot path. The producer id is a shared text and the texts that take
// one of a few fixed values are codes into tables of those values, so an envelope owns no text of its own;
// texts and lists that most envelopes lack sit behind one pointer that shares its word with the control
// epoch. The reference count sits in the spare bytes after the producer's kind, and the logical length is
// the size of the payload block the envelope keeps.
struct ClosedEnvelope {
    Route route;
    [[no_unique_address]] ProducerRef producer;

private:
    template <class T>
    friend class CountedEnvelope;
    PlaceField<bool> in_room_;
    PlaceField<base::RefCount> count_;

public:
    static constexpr StaticText emitter{kInMemoryRuntime};  // runtime id of the emitting runtime: always this one
    static constexpr StaticText codec_id{kIdentityCodec};  // payloads are carried as they are
    TaintList taints;
    // The payload reference's id is the route's display text, ":" and `seq_source` in 20 digits, unless the
    // extras give one of its own (`payload_id_text`).
    std::uint64_t seq_source = 0;

private:
    RecordStamp stamp_;

public:
    // The envelope's own payload bytes. The payload store names them by id, but two envelopes can form the
    // same id, so every envelope keeps a counted reference to the block it was built with.
    SharedPayload payload;

    // An envelope is stamped with one reading of the wall clock, its event and its ingest time alike.
    std::uint64_t time_ms() const noexcept { return stamp_.time_ms(); }
    void set_time_ms(std::uint64_t ms) { stamp_.set_time_ms(ms); }

    std::string_view clock_domain() const noexcept { return kClockDomains[stamp_.code(RecordStamp::kClockDomain)]; }
    void set_clock_domain(std::string_view text) {
        stamp_.set_code(RecordStamp::kClockDomain, fixed_text_code(kClockDomains, text, "clock domain"));
    }
    std::string_view credit_class() const noexcept { return kCreditClasses[stamp_.code(RecordStamp::kCreditClass)]; }
    void set_credit_class(std::string_view text) {
        stamp_.set_code(RecordStamp::kCreditClass, fixed_text_code(kCreditClasses, text, "credit class"));
    }
    // The capabilities are one of the constant lists of kCapabilityLists.
    std::span<const std::string_view> capabilities() const noexcept {
        return kCapabilityLists[stamp_.code(RecordStamp::kCapabilities)];
    }
    void set_capabilities(std::span<const std::string_view> list) {
        stamp_.set_code(RecordStamp::kCapabilities, capability_list_code(list));
    }
    // The codes of a clock domain, credit class and capability list together, for a writer that stamps many
    // records with the same three (a route, with its descriptor's), and the setter that takes them.
    static std::uint64_t fixed_codes(std::string_view clock_domain, std::string_view credit_class,
                                     std::span<const std::string_view> capabilities) {
        return std::uint64_t{fixed_text_code(kClockDomains, clock_domain, "clock domain")} << RecordStamp::kClockDomain |
               std::uint64_t{fixed_text_code(kCreditClasses, credit_class, "credit class")} << RecordStamp::kCreditClass |
               std::uint64_t{capability_list_code(capabilities)} << RecordStamp::kCapabilities;
    }
    void set_fixed_codes(std::uint64_t codes) noexcept { stamp_.set_codes(codes); }

    std::optional<std::uint64_t> control_epoch() const noexcept { return stamp_.control_epoch(); }
    void set_control_epoch(std::optional<std::uint64_t> epoch) noexcept { stamp_.set_control_epoch(epoch); }
    std::uint64_t logical_length_bytes() const noexcept { return payload.size(); }

    // The extras, made on first write.
    EnvelopeExtras& write_extras() { return stamp_.write_extras(); }
    const LineageBox& lineage() const noexcept { return read_extras().lineage; }  // null: see LineageIds
    const GuardList& guards() const noexcept { return read_extras().guards; }
    const OptionalText& payload_id_text() const noexcept { return read_extras().payload_id_text; }
    const OptionalBytes& inline_bytes() const noexcept { return read_extras().inline_bytes; }

    // True when the payload id is the route-and-sequence form.
    bool route_formed_id() const noexcept { return !stamp_.extras() || !stamp_.extras()->payload_id_text; }
    std::string payload_id() const;
    PayloadRef payload_ref() const;
    std::optional<std::string> causality_id() const;

private:
    const EnvelopeExtras& read_extras() const noexcept { return stamp_.extras() ? *stamp_.extras() : kNoExtras; }
};

// The producer's spare bytes hold the reference count and the stamp packs time, codes and epoch into two
// words: on this layout the record is 72 bytes, one 80-byte heap chunk with its count.
static_assert(sizeof(void*) != 8 || sizeof(ClosedEnvelope) == 72);
static_assert(sizeof(ClosedEnvelope) <= kRecordRoom && kRecordRoom % alignof(ClosedEnvelope) == 0);
static_assert(std::is_nothrow_default_constructible_v<ClosedEnvelope>);  // so a claimed room is always filled

// A counted reference to a record, one pointer wide.
template <class T>
class CountedEnvelope {
public:
    CountedEnvelope() noexcept = default;
    CountedEnvelope(std::nullptr_t) noexcept {}
    CountedEnvelope(const CountedEnvelope& o) noexcept : record_(o.record_) { hold(); }
    CountedEnvelope(CountedEnvelope&& o) noexcept : record_(std::exchange(o.record_, nullptr)) {}
    template <class U>
        requires std::is_convertible_v<U*, T*>
    CountedEnvelope(const CountedEnvelope<U>& o) noexcept : record_(o.record_) {
        hold();
    }
    template <class U>
        requires std::is_convertible_v<U*, T*>
    CountedEnvelope(CountedEnvelope<U>&& o) noexcept : record_(std::exchange(o.record_, nullptr)) {}
    CountedEnvelope& operator=(CountedEnvelope o) noexcept {
        std::swap(record_, o.record_);
        return *this;
    }
    ~CountedEnvelope() { release(); }

    // A new record, default-built or copied from another, with this as its only reference.
    template <class... Args>
    static CountedEnvelope make(Args&&... args) {
        CountedEnvelope p;
        // Every field has its own initialiser, so a new record is not zero-filled first.
        if constexpr (sizeof...(Args) == 0) p.record_ = new ClosedEnvelope;
        else p.record_ = new ClosedEnvelope(std::forward<Args>(args)...);
        p.record_->count_.value_.reset(1);
        return p;
    }

    // A new default-built record in the room in front of the payload block, when the block has room free (see
    // SharedPayload::claim_record_room), else on its own; this is its only reference either way.
    static CountedEnvelope make_for(SharedPayload& payload) {
        void* room = payload.claim_record_room();
        if (!room) return make();
        CountedEnvelope p;
        p.record_ = new (room) ClosedEnvelope;  // cannot throw: every field's initialiser is noexcept
        p.record_->in_room_.value_ = true;
        p.record_->count_.value_.reset(1);
        return p;
    }

    void reset() noexcept { CountedEnvelope().swap(*this); }
    void swap(CountedEnvelope& o) noexcept { std::swap(record_, o.record_); }
    T* get() const noexcept { return record_; }
    T& operator*() const noexcept { return *record_; }
    T* operator->() const noexcept { return record_; }
    explicit operator bool() const noexcept { return record_ != nullptr; }
    friend bool operator==(const CountedEnvelope& a, const CountedEnvelope& b) noexcept { return a.record_ == b.record_; }
    friend bool operator==(const CountedEnvelope& a, std::nullptr_t) noexcept { return a.record_ == nullptr; }

private:
    template <class U>
    friend class CountedEnvelope;
    void hold() const noexcept {
        if (record_) record_->count_.value_.hold();
    }
    // Inline at every holder's destructor: letting go of a record another holder still counts is the common
    // case and costs a decrement; the last holder's teardown stays out of line.
    [[gnu::always_inline]] void release() noexcept {
        if (record_ && record_->count_.value_.release()) destroy();
    }
    [[gnu::noinline]] void destroy() noexcept {
        if (!record_->in_room_.value_) {
            delete record_;
            return;
        }
        // The room belongs to the payload block's allocation: destroy the record, then let go of the block.
        void* room = const_cast<std::remove_const_t<T>*>(record_);
        record_->~T();
        SharedPayload::release_record_room(room);
    }
    T* record_ = nullptr;
};

using Envelope = CountedEnvelope<const ClosedEnvelope>;
// A new record for the builder to fill before sharing it as an Envelope.
using NewEnvelope = CountedEnvelope<ClosedEnvelope>;
template <class... Args>
NewEnvelope make_envelope(Args&&... args) {
    return NewEnvelope::make(std::forward<Args>(args)...);
}
// A new record for the builder, in the room in front of the payload block when it has one free.
inline NewEnvelope make_envelope_for(SharedPayload& payload) { return NewEnvelope::make_for(payload); }
using EnvelopeList = std::vector<Envelope>;

struct OpenedEnvelope {
    Envelope closed;
    SharedPayload payload;
};

// True when the two envelopes name the same payload id.
bool same_payload_id(const ClosedEnvelope& a, const ClosedEnvelope& b) noexcept;

// A copy of the envelope with its taint list replaced.
Envelope with_taints(const ClosedEnvelope& e, TaintList taints);

// The number in decimal, zero-padded to 20 digits (the widest unsigned 64-bit value has 20).
std::string decimal20(std::uint64_t n);
// "display:" followed by the sequence number in 20 digits.
std::string route_payload_id(std::string_view display, std::uint64_t seq);
// Splits a route-formed payload id into its display text and sequence number; nothing for any other text.
struct ParsedPayloadId {
    std::string_view display;
    std::uint64_t seq;
};
std::optional<ParsedPayloadId> parse_route_payload_id(std::string_view id) noexcept;

}  // namespace velmora::core
