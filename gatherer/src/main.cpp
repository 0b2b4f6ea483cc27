#include "CGathererApp.h"

int main(int argc, char** argv)
{
    return CGathererApp().run(argc, argv);
}
