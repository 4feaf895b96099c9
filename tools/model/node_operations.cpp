#include "tools/model/operations.h"

void addNodeOperations(ModelOperations&) {}
