#pragma once
// Every descriptor this process may still open, taken until the holder goes: for a test of
// what the code does when it runs out of them in the middle of its work.
//
//     qorva_testkit::TakenDescriptors taken;
//     ASSERT_TRUE(taken.all_taken());
//     ... the code under test now gets EMFILE from every open of its own ...
//
// The open-file limit is lowered first to what is open now plus a little room, so that taking
// the rest is quick; it goes back to what it was, and the descriptors are closed, when the
// holder goes.

#include <sys/resource.h>

#include <vector>

namespace qorva_testkit {

class TakenDescriptors {
public:
    TakenDescriptors();
    ~TakenDescriptors();
    TakenDescriptors(const TakenDescriptors&) = delete;
    TakenDescriptors& operator=(const TakenDescriptors&) = delete;

    /// True when an open now fails with EMFILE.
    [[nodiscard]] bool all_taken() const;
    /// Closes the ones taken (the limit stays lowered until the holder goes).
    void give_back();

private:
    rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_held;
};

} // namespace qorva_testkit
