// The copy of the core built for the byte map: c_shm_request never scans older pages.
#include "support.h"

namespace vorda::test {
namespace {

TEST(NoScanCore, RequestIgnoresScanAllPages) {
    CtxPtr ctx{pagewarden_new(nullptr, unique_prefix().c_str())};
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(c_shm_request(ctx.get(), 1, 1, nullptr), nullptr);
    shm_page_header *first = ctx->pages->page;
    ASSERT_NE(c_shm_page_new(ctx.get(), 4096, nullptr), nullptr);
    void *p = c_shm_request(ctx.get(), 4000, 1, nullptr);  // would fit the first page
    ASSERT_NE(p, nullptr);
    EXPECT_NE((static_cast<block_header *>(p) - 1)->page, first);
    EXPECT_EQ(ctx->root->page_count, 3u);
}

}  // namespace
}  // namespace vorda::test
