// The parts of the IDE connection module (tessaly.vexil.ide.connection), for its own files only.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace ide {

// What is wrong with a received request whose "ID" names the command `id` (a text): a field the
// command reads that is missing or of the wrong type, said in words for the log; none when the
// request has every field the command needs, each of its kind.
std::optional<std::string> request_problem(pybind11::handle id, pybind11::handle data);

// The arrival order of one connection's lines (command_order.cpp). The "ide" thread numbers
// each line as it hands it over; the line's thread reports what the line turned out to be and,
// for a command that applies in arrival order, waits for its turn. Touches no Python object, so
// that no lock of it is ever held while the interpreter lock is awaited.
class CommandOrder {
public:
    std::uint64_t arrive();
    // Line `number` is parsed: a command of the ID `kind` that applies in arrival order, now
    // running, or (null) anything else.
    void parsed(std::uint64_t number, const std::string* kind);
    // Blocks, with the interpreter lock released, until every earlier line is parsed and no
    // earlier command of `kind` runs.
    void wait_turn(std::uint64_t number, const std::string& kind);
    void finished(std::uint64_t number);

private:
    bool is_turn(std::uint64_t number, const std::string& kind) const;
    void wake_first_of(const std::set<std::uint64_t>& queue);  // with `mutex_` held

    std::mutex mutex_;
    std::uint64_t next_ = 0;                      // the number of the next line to arrive
    std::uint64_t parsed_below_ = 0;              // every line numbered below it is parsed
    std::set<std::uint64_t> parsed_later_;        // lines parsed past a gap
    // The commands in arrival order not yet finished, by ID: only the first of each may run.
    std::map<std::string, std::set<std::uint64_t>> running_;
    // The threads waiting for their turn, by line, each on its own condition: a change wakes
    // only the first waiter of an ID, so that a burst of lines costs no wake-up of every other.
    std::map<std::uint64_t, std::condition_variable*> waiting_;
};

// One line's place in the order, held by its thread: it counts as parsed as "anything else"
// and, once taken as an ordered command, as finished, however the thread leaves.
class CommandTurn {
public:
    CommandTurn(CommandOrder& order, std::uint64_t number) : order_(order), number_(number) {}
    CommandTurn(const CommandTurn&) = delete;
    CommandTurn& operator=(const CommandTurn&) = delete;
    ~CommandTurn();
    // The line is a command of the ID `kind` that applies in arrival order (null: it is not):
    // returns once it is its turn.
    void take(const std::string* kind);

private:
    CommandOrder& order_;
    std::uint64_t number_;
    bool parsed_ = false;
    bool ordered_ = false;
};

}  // namespace ide
