// A build without the report pipeline.
#include "companion/internal/app/app.h"

namespace app {

base::Result<std::unique_ptr<Reports>> NewPipeline(ReportsParts) {
  return base::Fail("the report pipeline is not part of this build");
}

}  // namespace app
