#include "store/doc_store.h"
