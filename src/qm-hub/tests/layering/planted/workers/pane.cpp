// Not built: the include the folder rules must refuse in a worker.
#include "qm-hub/core/hub.hpp"
