#include "transfer/update_dynamic.h"

int16_t dyn_update_start(Config& config, DynUpdate& update)
{
    (void)config;
    (void)update;
    return 0;
}

int16_t dyn_mark_sent(Config& config, DynUpdate& update, const QueueEntry& entry)
{
    (void)config;
    (void)update;
    (void)entry;
    return -1;
}

int16_t dyn_kill(Config& config, DynUpdate& update, const QueueEntry& entry)
{
    (void)config;
    (void)update;
    (void)entry;
    return -1;
}

void dyn_requeue(Config& config, DynUpdate& update, const QueueEntry& entry, const char* path)
{
    (void)config;
    (void)update;
    (void)entry;
    (void)path;
}

void dyn_update_end(Config& config, DynUpdate& update)
{
    (void)config;
    (void)update;
}
