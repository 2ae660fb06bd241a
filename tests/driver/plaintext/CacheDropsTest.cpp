#include "driver/plaintext/CacheDrops.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <tuple>
#include <vector>

namespace corbenix {
namespace {

using Asked = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

struct Recorder
{
    std::mutex mutex;
    std::vector<Asked> asked;
    CacheDrops::Drop drop()
    {
        return [this](std::uint64_t inode, std::uint64_t offset, std::uint64_t length) {
            std::lock_guard lock(mutex);
            asked.emplace_back(inode, offset, length);
        };
    }
    std::vector<Asked> taken()
    {
        std::lock_guard lock(mutex);
        return std::exchange(asked, {});
    }
};

// A write through another view asks a drop only of files this view may hold pages of: opened
// here since their last drop whole. A close keeps them cached; a drop of the whole file once
// it is open nowhere forgets them.
TEST(CacheDrops, AWriteIsDroppedOnlyWhereTheKernelMayHoldItsPages)
{
    Recorder recorder;
    CacheDrops drops(recorder.drop());
    drops.dropWritten(7, 0, 4096);
    EXPECT_TRUE(recorder.taken().empty()); // never opened here

    drops.opened(7);
    drops.dropWritten(7, 4096, 512); // returns once it is dropped
    EXPECT_EQ(recorder.taken(), (std::vector<Asked>{{7, 4096, 512}}));

    drops.closed(7);
    drops.dropWritten(7, 0, 512); // closed, its pages may still be cached
    EXPECT_EQ(recorder.taken(), (std::vector<Asked>{{7, 0, 512}}));

    std::promise<void> whole;
    drops.forget(7, 0, 0, [&whole] { whole.set_value(); });
    whole.get_future().wait();
    EXPECT_EQ(recorder.taken(), (std::vector<Asked>{{7, 0, 0}}));
    drops.dropWritten(7, 0, 512); // dropped whole and open nowhere: nothing of it is cached
    EXPECT_TRUE(recorder.taken().empty());

    // Still open elsewhere, a whole drop does not forget it.
    drops.opened(8);
    std::promise<void> open;
    drops.forget(8, 0, 0, [&open] { open.set_value(); });
    open.get_future().wait();
    recorder.taken();
    drops.dropWritten(8, 0, 512);
    EXPECT_EQ(recorder.taken(), (std::vector<Asked>{{8, 0, 512}}));

    // Stopped, what was asked before is done and a write asks nothing more.
    std::promise<void> last;
    drops.forget(9, 0, 0, [&last] { last.set_value(); });
    drops.stop();
    EXPECT_EQ(last.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    drops.dropWritten(8, 0, 512);
    EXPECT_EQ(recorder.taken(), (std::vector<Asked>{{9, 0, 0}}));
}

} // namespace
} // namespace corbenix
