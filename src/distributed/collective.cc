/*
 * Wraps MPI calls on the whole communicator, with a shortcut for a run of one process, and turns a
 * fault on some ranks into the same throw on all. The joined gathers exchange their counts through
 * all_gather first, which gives the layout of the receive buffer. together and settle_first reduce
 * to one rank at fault, then broadcast its text from there. In those two, the reduced value
 * decides whether a broadcast follows, so no rank waits in a call that others skip.
 */
#include "distributed/collective.hh"

#include <time.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <stdexcept>

#include "distributed/distributed.hh"
#include "feret/error.hh"

namespace feret::distributed {

namespace {

constexpr int root = 0;

}  // namespace

void broadcast(long long* words, int count) {
    if (active()) MPI_Bcast(words, count, MPI_LONG_LONG, root, MPI_COMM_WORLD);
}

void decide(int* words, int count) {
    if (!active()) return;
    MPI_Request request;
    MPI_Ibcast(words, count, MPI_INT, root, MPI_COMM_WORLD, &request);
    // The broadcast may still be writing `words` until this returns, so they must not be touched
    // before.
    patient_wait(request);
}

std::vector<long long> all_gather(const std::vector<long long>& mine) {
    std::vector<long long> all(mine.size() * static_cast<std::size_t>(ranks()));
    if (active()) {
        MPI_Allgather(mine.data(), static_cast<int>(mine.size()), MPI_LONG_LONG, all.data(),
                      static_cast<int>(mine.size()), MPI_LONG_LONG, MPI_COMM_WORLD);
        return all;
    }
    // With one process ranks() is 1, so `all` has exactly the size of `mine`.
    std::copy(mine.begin(), mine.end(), all.begin());
    return all;
}

void gather_in_turn(const std::vector<double>& mine,
                    const std::function<void(int rank, const std::vector<double>& values)>& take) {
    constexpr int count_tag = 41, values_tag = 42;
    if (!active()) return take(0, mine);
    if (mine.size() > static_cast<std::size_t>(INT_MAX))
        throw std::runtime_error("a rank's share of the table is more than 2^31 values");
    if (rank() != 0) {
        const long long n = static_cast<long long>(mine.size());
        // The count goes ahead so that rank 0 can size its buffer before the values arrive.
        MPI_Send(&n, 1, MPI_LONG_LONG, 0, count_tag, MPI_COMM_WORLD);
        MPI_Send(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, 0, values_tag, MPI_COMM_WORLD);
        return;
    }
    // Every rank's values are received, also after a fault in take(): the
    // senders must not wait for ever; the first fault is thrown at the end.
    std::vector<double> values;
    std::exception_ptr fault;
    try {
        take(0, mine);
    } catch (...) {
        fault = std::current_exception();
    }
    for (int from = 1; from < ranks(); ++from) {
        long long n = 0;
        MPI_Recv(&n, 1, MPI_LONG_LONG, from, count_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        // One buffer serves all senders, so take() must copy whatever it wants to keep beyond its
        // call.
        values.resize(static_cast<std::size_t>(n));
        MPI_Recv(values.data(), static_cast<int>(n), MPI_DOUBLE, from, values_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (fault) continue;
        try {
            take(from, values);
        } catch (...) {
            fault = std::current_exception();
        }
    }
    if (fault) std::rethrow_exception(fault);
}

namespace {

// Every rank's count of values and where its values start once joined; returns their total.
long long joined_layout(std::size_t mine, std::vector<int>& sizes, std::vector<int>& at) {
    const std::vector<long long> counts = all_gather({static_cast<long long>(mine)});
    sizes.resize(counts.size());
    at.resize(counts.size());
    long long total = 0;
    for (std::size_t r = 0; r < counts.size(); ++r) {
        sizes[r] = static_cast<int>(counts[r]);
        // Each start is the sum of the counts before it: counts 3, 0, 2 give starts 0, 3, 3 and
        // the total 5.
        at[r] = static_cast<int>(total);
        total += counts[r];
    }
    return total;
}

}  // namespace

std::vector<long long> all_gather_joined(const std::vector<long long>& mine) {
    if (!active()) return mine;
    std::vector<int> sizes, at;
    const long long total = joined_layout(mine.size(), sizes, at);
    std::vector<long long> all(static_cast<std::size_t>(total));
    MPI_Allgatherv(mine.data(), static_cast<int>(mine.size()), MPI_LONG_LONG, all.data(), sizes.data(), at.data(),
                   MPI_LONG_LONG, MPI_COMM_WORLD);
    return all;
}

std::vector<double> gather_joined(const std::vector<double>& mine) {
    if (!active()) return mine;
    std::vector<int> sizes, at;
    // Only rank 0 uses the layout, but the exchange inside is collective, so the other ranks must
    // call it too.
    const long long total = joined_layout(mine.size(), sizes, at);
    // This flag hides the constant of the same name, hence the literal 0 as the receiving rank
    // below. MPI ignores the receive arguments on the other ranks, so their empty buffer is fine.
    const bool root = rank() == 0;
    std::vector<double> all(root ? static_cast<std::size_t>(total) : 0);
    MPI_Gatherv(mine.data(), static_cast<int>(mine.size()), MPI_DOUBLE, all.data(), sizes.data(), at.data(), MPI_DOUBLE,
                0, MPI_COMM_WORLD);
    return all;
}

long long largest(long long mine) {
    if (!active()) return mine;
    long long most = mine;
    MPI_Allreduce(&mine, &most, 1, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
    return most;
}

long long sum_over_ranks(long long value) {
    if (!active()) return value;
    long long total = 0;
    MPI_Allreduce(&value, &total, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    return total;
}

long long before_this_rank(long long n) {
    if (!active()) return 0;
    long long before = 0;
    // An exclusive scan: n of 3, 0, 2 on three ranks gives 0, 3, 3 once rank 0's value is set
    // below.
    MPI_Exscan(&n, &before, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
    return rank() == 0 ? 0 : before;  // rank 0's result is undefined
}

bool any_rank(bool mine) {
    if (!active()) return mine;
    int value = mine ? 1 : 0, any = 0;
    // The maximum over zeros and ones is a logical or.
    MPI_Allreduce(&value, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return any != 0;
}

void patient_wait(MPI_Request& request) {
    int done = 0;
    // Tested once before any sleep, so a request already complete costs no delay; after that it is
    // polled about every millisecond. A completed test also resets the caller's handle, which is
    // why it is taken by reference.
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    while (!done) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
        MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    }
}

// A throw leaves body() early on that rank alone. Collective calls inside body() must therefore
// not follow a point where only some ranks can throw, or the others would wait in them.
void together(const std::function<void()>& body) {
    if (!active()) return body();
    // 0: none, 1: an input fault (file, line, message), 2: another.
    int kind = 0;
    std::string file, message;
    long long line = 0;
    try {
        body();
    } catch (const input_error& e) {
        kind = 1;
        file = e.file();
        line = e.line();
        message = e.message();
    } catch (const std::bad_alloc&) {
        kind = 2;
        message = "out of memory";
    } catch (const std::exception& e) {
        kind = 2;
        message = e.what();
    }
    // ranks() is one past the last rank and stands for no fault. With four ranks and faults on 1
    // and 3, the values are 4, 1, 4, 3 and the minimum picks rank 1.
    int mine = kind ? rank() : ranks(), first = ranks();
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (first == ranks()) return;
    long long head[4] = {kind, line, static_cast<long long>(file.size()), static_cast<long long>(message.size())};
    // This overwrites head on the other ranks, so a fault of their own gives way to the chosen one
    // from here on.
    MPI_Bcast(head, 4, MPI_LONG_LONG, first, MPI_COMM_WORLD);
    std::string text = file + message;
    // Sizes the buffer for the incoming text; on the sending rank the length is already right.
    // File and message travel as one string and are parted again at the file's length.
    text.resize(static_cast<std::size_t>(head[2] + head[3]));
    MPI_Bcast(text.data(), static_cast<int>(text.size()), MPI_CHAR, first, MPI_COMM_WORLD);
    const std::size_t split = static_cast<std::size_t>(head[2]);
    if (head[0] == 1) throw input_error(text.substr(0, split), head[1], text.substr(split));
    throw std::runtime_error(text.substr(split));
}

void settle_first(bool found, long long key, const std::string& text) {
    if (!active()) {
        if (found) throw std::runtime_error(text);
        return;
    }
    const int size = ranks();
    // LLONG_MAX stands for no fault in this reduction, but a real key may have that value too. The
    // next step therefore tests `found` as well as the key.
    long long mine = found ? key : LLONG_MAX, lowest = LLONG_MAX;
    MPI_Allreduce(&mine, &lowest, 1, MPI_LONG_LONG, MPI_MIN, MPI_COMM_WORLD);
    int candidate = found && key == lowest ? rank() : size, from = size;
    // Settles equal keys: with four ranks and key 7 found on ranks 1 and 3, the candidates are 4,
    // 1, 4, 3 and rank 1's text is used.
    MPI_Allreduce(&candidate, &from, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (from == size) return;
    int length = static_cast<int>(text.size());
    // The length goes first because the other ranks must have a buffer of that size before the
    // text arrives.
    MPI_Bcast(&length, 1, MPI_INT, from, MPI_COMM_WORLD);
    std::string message(static_cast<std::size_t>(length), ' ');
    if (rank() == from) message = text;
    MPI_Bcast(message.data(), length, MPI_CHAR, from, MPI_COMM_WORLD);
    throw std::runtime_error(message);
}

}  // namespace feret::distributed
