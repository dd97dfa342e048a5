#include "installationtable.h"
