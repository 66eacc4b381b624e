// The count of the bytes that multi-column assignments' sources put into the parse tree, and the SET lists the
// printer gets wrong (multi_assign.hpp).
//
// The grammar: a SET of UPDATE, of ON CONFLICT ... DO UPDATE and of MERGE's UPDATE is followed by assignments
// separated by commas, each `target = a_expr` or `(target, ...) = a_expr`. An a_expr ends, at its own level of
// brackets and CASE, at a comma, a semicolon, WHERE, RETURNING, WHEN (MERGE's next clause), or a FROM that does
// not follow DISTINCT (`IS DISTINCT FROM` is within it), or where a bracket around it closes: none of these can
// stand inside it at that level as a keyword. Written after `.` or AS, each is a label (`x.from`, `1 AS where`),
// and ends nothing. The count errs only upward: a SET of another statement followed by a
// parenthesised list and `=` counts as an assignment, and a list that never ends counts to the text's end.
#include "sql_classifier/multi_assign.hpp"

#include "sql_classifier/pg_query_numbers.hpp"
#include "sql_classifier/shape.hpp"

namespace velmora::sql::guard {

namespace {

constexpr std::size_t kSaturated = kMaxAssignmentBytes + 1;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b < kSaturated ? a * b : kSaturated;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b < kSaturated - a ? a + b : kSaturated;
}

bool is_word(std::string_view word, std::string_view lower) {
    if (word.size() != lower.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

}  // namespace

AssignmentCopies::Token AssignmentCopies::of_scanner(std::uint64_t token) noexcept {
    switch (token) {
        case '(': case '[': return Token::Open;
        case ')': case ']': return Token::Close;
        case ',': return Token::Comma;
        case '=': return Token::Equals;
        case ';': return Token::Semicolon;
        case '.': return Token::Dot;
        case pg::PG_QUERY__TOKEN__SQL_COMMENT: case pg::PG_QUERY__TOKEN__C_COMMENT: return Token::Comment;
        case pg::PG_QUERY__TOKEN__AS: return Token::As;
        case pg::PG_QUERY__TOKEN__SET: return Token::Set;
        case pg::PG_QUERY__TOKEN__WHERE: return Token::Where;
        case pg::PG_QUERY__TOKEN__FROM: return Token::From;
        case pg::PG_QUERY__TOKEN__RETURNING: return Token::Returning;
        case pg::PG_QUERY__TOKEN__WHEN: return Token::When;
        case pg::PG_QUERY__TOKEN__DISTINCT: return Token::Distinct;
        case pg::PG_QUERY__TOKEN__CASE: return Token::Case;
        case pg::PG_QUERY__TOKEN__END_P: return Token::End;
        default: return Token::Other;
    }
}

// The model numbers its tokens as the scanner does, but for a name or keyword, whose word it hands over instead.
AssignmentCopies::Token AssignmentCopies::of_lexeme(const Lexeme& lexeme, std::string_view text) noexcept {
    if (lexeme.token != detail::kWord) return of_scanner(lexeme.token);
    const std::string_view word = text.substr(lexeme.begin, lexeme.end - lexeme.begin);
    if (word.size() < 2 || word.size() > 9) return Token::Other;
    if (is_word(word, "as")) return Token::As;
    if (is_word(word, "set")) return Token::Set;
    if (is_word(word, "where")) return Token::Where;
    if (is_word(word, "from")) return Token::From;
    if (is_word(word, "returning")) return Token::Returning;
    if (is_word(word, "when")) return Token::When;
    if (is_word(word, "distinct")) return Token::Distinct;
    if (is_word(word, "case")) return Token::Case;
    if (is_word(word, "end")) return Token::End;
    return Token::Other;
}

bool AssignmentCopies::ends_list(Token token, Token previous) noexcept {
    switch (token) {
        case Token::Semicolon: case Token::Where: case Token::Returning: case Token::When: case Token::Close:
            return true;
        case Token::From:
            return previous != Token::Distinct;
        default:
            return false;
    }
}

// The printer ends an assignment's column list where the column's index in the whole list is its column count
// less one: only the first assignment, or the last one when the columns before it are at least as many as its
// own, get their own columns.
bool AssignmentCopies::last_misprinted(const Frame& list) noexcept {
    return kPrinterMisplacesAssignmentColumns && list.multi_columns > 0 && list.columns_before > 0 &&
           list.columns_before < list.multi_columns;
}

bool AssignmentCopies::misprinted_list() const noexcept {
    if (misprinted_) return true;
    for (std::size_t i = 0; i < frame_count_; ++i)
        if (frames_[i].kind == Kind::SetList && last_misprinted(frames_[i])) return true;
    return false;
}

void AssignmentCopies::next_clause(Frame& list) noexcept {
    // An assignment that another follows is the last of nothing: only the first prints right.
    if (kPrinterMisplacesAssignmentColumns && list.multi_columns > 0 && list.columns_before > 0) misprinted_ = true;
    list.columns_before += list.multi_columns > 0 ? list.multi_columns : 1;
    list.multi_columns = 0;
}

// SET is not reserved: beside an assignment list or a source, at their bracket depth, it may be a column's name
// (`SET a = set`), a function's (`set(1)`) or a table's (`UPDATE set SET ...`, `INSERT INTO set ... DO UPDATE
// SET`), and no list of assignments starts there but one that follows such a table. So within a source it is
// a name, and in a list it starts the list again: a later assignment may open there, and the columns counted
// before it start from none, which can only find more lists wrong.
void AssignmentCopies::open_set_list() noexcept {
    if (frame_count_ > 0 && frames_[frame_count_ - 1].depth == depth_) {
        Frame& top = frames_[frame_count_ - 1];
        if (top.kind == Kind::SetList && at_base(top)) {
            top.clause_start = true;
            top.columns_before = 0;
            top.multi_columns = 0;
        }
        return;
    }
    push(Frame{Kind::SetList, true, depth_, open_cases_, 0, 0, 0, 0});
}

void AssignmentCopies::push(const Frame& frame) noexcept {
    if (frame_count_ == kMaxFrames) {
        bytes_ = kSaturated;  // nothing that parses nests so many lists without brackets: count it as too many
        return;
    }
    const std::size_t below = frame_count_ > 0 ? frames_[frame_count_ - 1].product : 0;
    Frame& added = frames_[frame_count_++];
    added = frame;
    added.product = frame.kind != Kind::Source ? below : below == 0 ? frame.columns : saturating_mul(below, frame.columns);
}

void AssignmentCopies::pop() noexcept {
    const Frame& top = frames_[--frame_count_];
    if (top.kind == Kind::SetList && last_misprinted(top)) misprinted_ = true;
}

// The current token, of `bytes` in the text, is a token of every source still open: it is written out once for
// each column of each, its node and its value.
void AssignmentCopies::count_token(std::size_t bytes) noexcept {
    const std::size_t times = frame_count_ > 0 ? frames_[frame_count_ - 1].product : 0;
    if (times != 0) bytes_ = saturating_add(bytes_, saturating_mul(times, saturating_add(kTreeBytesPerToken, bytes)));
}

void AssignmentCopies::feed(Token token, std::size_t bytes) noexcept {
    if (token == Token::Comment) return;  // not in the tree, and parts nothing
    const std::size_t columns_closed = awaiting_equals_;
    awaiting_equals_ = 0;
    const Token previous = previous_;
    previous_ = token;
    if ((previous == Token::Dot || previous == Token::As) && token >= Token::As) token = Token::Other;  // a label

    // A target list ends at its own closing bracket, and only there.
    if (frame_count_ > 0 && frames_[frame_count_ - 1].kind == Kind::Targets) {
        count_token(bytes);
        Frame& targets = frames_[frame_count_ - 1];
        if (token == Token::Open) {
            ++depth_;
        } else if (token == Token::Close && depth_ > 0) {
            if (--depth_ < targets.depth) {
                awaiting_equals_ = targets.columns;
                pop();
            }
        } else if (token == Token::Comma && depth_ == targets.depth) {
            ++targets.columns;
        }
        return;
    }

    // Lists and sources that end here, innermost first. A closing bracket ends those within it.
    while (frame_count_ > 0) {
        Frame& top = frames_[frame_count_ - 1];
        const bool closes = token == Token::Close && depth_ == top.depth;
        if (!closes && !at_base(top)) break;
        if (closes || ends_list(token, previous) || (top.kind == Kind::Source && token == Token::Comma)) {
            pop();
            continue;
        }
        break;
    }

    count_token(bytes);

    switch (token) {
        case Token::Open:
            if (frame_count_ > 0 && frames_[frame_count_ - 1].kind == Kind::SetList &&
                frames_[frame_count_ - 1].clause_start && at_base(frames_[frame_count_ - 1])) {
                frames_[frame_count_ - 1].clause_start = false;
                ++depth_;
                push(Frame{Kind::Targets, false, depth_, open_cases_, 1, 0, 0, 0});
                return;
            }
            ++depth_;
            break;
        case Token::Close:
            if (depth_ > 0) --depth_;
            // A CASE left open inside the brackets was a label's word (`SELECT 1 case`).
            while (case_level_count_ > 0 && case_levels_[case_level_count_ - 1].depth > depth_)
                open_cases_ -= case_levels_[--case_level_count_].open;
            break;
        case Token::Case:
            if (case_level_count_ > 0 && case_levels_[case_level_count_ - 1].depth == depth_) {
                ++case_levels_[case_level_count_ - 1].open;
            } else if (case_level_count_ < kMaxCaseLevels) {
                case_levels_[case_level_count_++] = CaseLevel{depth_, 1};
            } else {
                bytes_ = kSaturated;  // nested far deeper than the nesting bound lets through
                return;
            }
            ++open_cases_;
            break;
        case Token::End:
            // Only the END of a CASE at this depth closes it; any other is a label's word.
            if (case_level_count_ > 0 && case_levels_[case_level_count_ - 1].depth == depth_) {
                if (--case_levels_[case_level_count_ - 1].open == 0) --case_level_count_;
                --open_cases_;
            }
            break;
        case Token::Set:
            open_set_list();
            return;
        case Token::Equals:
            if (columns_closed > 0) {
                if (frame_count_ > 0 && frames_[frame_count_ - 1].kind == Kind::SetList)
                    frames_[frame_count_ - 1].multi_columns = columns_closed;
                push(Frame{Kind::Source, false, depth_, open_cases_, columns_closed, 0, 0, 0});
                return;
            }
            break;
        default:
            break;
    }
    if (frame_count_ > 0 && frames_[frame_count_ - 1].kind == Kind::SetList && at_base(frames_[frame_count_ - 1])) {
        Frame& list = frames_[frame_count_ - 1];
        list.clause_start = token == Token::Comma;
        if (token == Token::Comma) next_clause(list);
    }
}

// The scanner's end of a token is not always its end (it gives `U&'...'` none), so each token is taken to run
// to the next one's start: with the white space after it, never less than its text.
void feed_scanner_tokens(AssignmentCopies& count, std::string_view scan_result, std::size_t text_bytes) noexcept {
    std::uint64_t pending = 0;
    std::size_t pending_start = 0;
    bool has_pending = false;
    detail::for_each_scanner_token(scan_result, [&](std::uint64_t token, std::uint64_t start) {
        if (has_pending) count.feed(AssignmentCopies::of_scanner(pending), start > pending_start ? start - pending_start : 0);
        pending = token;
        pending_start = static_cast<std::size_t>(start);
        has_pending = true;
    });
    if (has_pending)
        count.feed(AssignmentCopies::of_scanner(pending), text_bytes > pending_start ? text_bytes - pending_start : 0);
}

}  // namespace velmora::sql::guard
