#include "app/shell/strategy_catalog.h"

#include "app/shell/settings.h"

namespace morvik::shell {

std::string effective_strategy_id(const ShellSettings& settings) {
  if (settings.strategy_id && is_catalog_strategy(*settings.strategy_id))
    return *settings.strategy_id;
  return std::string(kDefaultStrategy);
}

}  // namespace morvik::shell
