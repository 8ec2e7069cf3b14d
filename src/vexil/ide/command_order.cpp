// The order in which the IDE's commands take effect. Every received line runs on a thread of
// its own, so two lines can finish in either order. A command that sets the engine's state (its
// class says `in_arrival_order`) must not let an older line overtake a newer one: it waits until
// every line that arrived before it has been parsed, and until no earlier command of its own ID
// is still running. Every other command runs as soon as it is parsed, and commands of different
// IDs never wait for one another.
#include "vexil/ide/connection_parts.h"

namespace py = pybind11;

namespace ide {

std::uint64_t CommandOrder::arrive() {
    std::lock_guard<std::mutex> hold(mutex_);
    return next_++;
}

void CommandOrder::wake_first_of(const std::set<std::uint64_t>& queue) {
    if (queue.empty()) return;
    auto waiter = waiting_.find(*queue.begin());
    if (waiter != waiting_.end()) waiter->second->notify_one();
}

void CommandOrder::parsed(std::uint64_t number, const std::string* kind) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (kind) running_[*kind].insert(number);
    parsed_later_.insert(number);
    std::uint64_t before = parsed_below_;
    while (!parsed_later_.empty() && *parsed_later_.begin() == parsed_below_) {
        parsed_later_.erase(parsed_later_.begin());
        ++parsed_below_;
    }
    if (parsed_below_ == before) return;
    for (const auto& [id, queue] : running_) wake_first_of(queue);
}

bool CommandOrder::is_turn(std::uint64_t number, const std::string& kind) const {
    if (parsed_below_ < number) return false;  // an earlier line may yet turn out to be of this kind
    auto queue = running_.find(kind);
    return queue == running_.end() || queue->second.empty() || *queue->second.begin() >= number;
}

void CommandOrder::wait_turn(std::uint64_t number, const std::string& kind) {
    py::gil_scoped_release released;  // the earlier commands need the interpreter to finish
    std::unique_lock<std::mutex> hold(mutex_);
    std::condition_variable mine;
    waiting_[number] = &mine;
    mine.wait(hold, [&] { return is_turn(number, kind); });
    waiting_.erase(number);
}

void CommandOrder::finished(std::uint64_t number) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& [id, queue] : running_) {
        if (!queue.erase(number)) continue;
        wake_first_of(queue);
        return;
    }
}

CommandTurn::~CommandTurn() {
    if (!parsed_) order_.parsed(number_, nullptr);
    if (ordered_) order_.finished(number_);
}

void CommandTurn::take(const std::string* kind) {
    parsed_ = true;
    ordered_ = kind != nullptr;
    order_.parsed(number_, kind);
    if (kind) order_.wait_turn(number_, *kind);
}

}  // namespace ide
