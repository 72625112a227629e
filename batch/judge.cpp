// SPDX-License-Identifier: MIT
#include "batch/judge.h"

#include <cctype>

#include "batch/options.h"
#include "outcome/outcome.h"

const char* result_name(result_kind k)
{
    // Without a default label, a compiler can warn when a new result has no name here.
    switch (k) {
    case result_kind::packed:
        return "packed";
    case result_kind::nothing_to_do:
        return "nothing_to_do";
    case result_kind::failed:
        return "failed";
    case result_kind::refused:
        return "refused";
    case result_kind::busy:
        return "busy";
    case result_kind::needs_person:
        break;
    }
    return "needs_person";
}

result_kind result_of(outcome what)
{
    switch (class_of(what)) {
    case outcome_class::packed:
        return result_kind::packed;
    case outcome_class::nothing_to_do:
        return result_kind::nothing_to_do;
    case outcome_class::refusal:
        return result_kind::refused;
    case outcome_class::for_person:
        return result_kind::needs_person;
    case outcome_class::busy:
        return result_kind::busy;
    case outcome_class::failure:
        break;
    }
    // A class that no case names counts as failed, so that it fails the batch and does not pass
    // unseen.
    return result_kind::failed;
}

bool is_failure(result_kind k)
{
    // Busy is left out, so a directory that another run holds does not change the status of the
    // batch.
    return k == result_kind::failed || k == result_kind::refused || k == result_kind::needs_person;
}

std::string one_line(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    // A text that ends in a newline gets one more pass over an empty line, which adds nothing.
    // `at` then becomes size + 1 and ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // The cast is needed: isspace is undefined for a negative char, as bytes of UTF-8 can be.
        // This also drops the CR, so "a \r\n\n  b\n" gives "a b".
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            if (!out.empty())
                out += ' ';
            out += line.substr(first);
        }
        at = end + 1;
    }
    return out;
}

void judge_norvex(const std::string& output, const os_exit& how, outcome_line* line)
{
    // The banner: an empty line and the title line.
    std::string message = output;
    // Output with fewer than two line ends leaves an empty message, which the end of this function
    // replaces for a failed run.
    for (int i = 0; i < 2; ++i) {
        const std::size_t nl = message.find('\n');
        message = nl == std::string::npos ? std::string() : message.substr(nl + 1);
    }
    line->message = one_line(message);
    line->status = how.signal != 0 ? os_status_of_signal(how.signal) : how.status;
    // A signal is judged before the output is read: what was printed may be cut short, so it is
    // replaced and not interpreted.
    if (how.signal != 0) {
        line->kind = result_kind::failed;
        line->message = "norvex ended by signal " + std::to_string(how.signal);
        return;
    }
    const outcome ended = read_report(line->message, how.status, &line->kept, &line->removed);
    line->kind = result_of(ended);
    // Asks for this one outcome, not for its class: another outcome with the result `packed` would
    // not be counted.
    line->counted = ended == outcome::packed;
    if (line->kind == result_kind::failed) {
        // Only an empty message is filled in; what norvex itself printed is kept.
        if (how.status == 127 && line->message.empty())
            line->message = "norvex could not be started in the directory";
        else if (line->message.empty())
            line->message = "norvex ended with status " + std::to_string(how.status) + " and no message";
    }
}
