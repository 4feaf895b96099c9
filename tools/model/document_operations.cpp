#include "tools/model/operations.h"

void addNodeDocumentOperations(ModelOperations&) {}
void addNoticeOperations(ModelOperations&) {}
void addSessionOperations(ModelOperations&) {}
void addMetadataOperations(ModelOperations&) {}
