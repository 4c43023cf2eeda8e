/* Engine modules: one flat image from address 0 (the SCNS chunk), the entry
 * point first, code, constants, data and bss together in one read-write-
 * execute block. */
ENTRY(orvex_entry)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  /* Data on pages of its own: the emulator retranslates code on every
   * write to a page that holds code. */
  . = ALIGN(4096);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.note.GNU-stack) }
}
