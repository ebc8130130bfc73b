#ifndef OS_OSDEFINES_H
#define OS_OSDEFINES_H

/* Constants shared by the whole system. */

#define NULL_PTR ((void*)0)
#define ERROR_VALUE (-1)
#define OS_SUCCESS 0
#define OS_FAILURE (-1)
#define OS_MAXIMUM_NS_COUNT 999999999

#endif /* OS_OSDEFINES_H */
