#pragma once

class vePHPProcessPool;
class veProcessPoolDescriptor;

// Builds process pools.
class veProcessPoolCreator
{
public:
    virtual ~veProcessPoolCreator() = default;
    // A new pool with the descriptor set; the caller owns it.
    virtual vePHPProcessPool* createPool(veProcessPoolDescriptor* descriptor) = 0;
};
