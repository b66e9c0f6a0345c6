#include "service/line_service.h"
