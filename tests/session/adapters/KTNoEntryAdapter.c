/*
 * KTNoEntryAdapter: a library without either entry point, installed in the
 * place of an adapter to show that such a library is refused.
 */
__attribute__((visibility("default"))) int notAnEntryPoint(void)
{
    return 0;
}
