#include "tosk_client/entry.h"

int main(int argc, char** argv) { return tosk_client::run_main(argc, argv); }
