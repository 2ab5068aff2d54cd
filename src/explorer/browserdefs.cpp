#include "browserdefs.h"

Explore2Result::Explore2Result() = default;
