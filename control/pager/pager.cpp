#include "control/pager/pager.h"

namespace pager {
namespace {

class pager final : public Pager {
 public:
  utils::Result<> Print(std::string_view) override {
    return utils::Fail(utils::Error("the pager is not available yet"));
  }
};

}  // namespace

std::unique_ptr<Pager> New() { return std::make_unique<pager>(); }

}  // namespace pager
