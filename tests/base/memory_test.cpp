#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

TEST(BaseMemory, LargeBlocksLieOnHugePageBoundaries) {
    // Large sample buffers are laid out for transparent huge pages; small ones are untouched.
    for (size_t mb : {4u, 9u, 130u}) {
        std::vector<float> v(mb * (size_t{1} << 20) / sizeof(float), 1.0f);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t{2} << 20), 0u) << mb << " MiB";
        EXPECT_EQ(v.back(), 1.0f);
    }
    auto small = std::make_unique<char[]>(1000);
    small[999] = 1;
    EXPECT_EQ(small[999], 1);
}
