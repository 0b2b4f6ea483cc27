#pragma once

// The gatherer program: the dialog, or with --destination DIR the batch mode
// for machines without a display.

class CGathererApp {
public:
    int run(int argc, char** argv);

private:
    int runBatch(int argc, char** argv, const char* destination);
    int runDialog(int argc, char** argv);
};
