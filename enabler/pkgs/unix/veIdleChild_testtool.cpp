// A child that keeps running, opens nothing and answers nothing.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
