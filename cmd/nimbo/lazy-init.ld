/* Work the static libraries would do at every start, left to their first use.
 *
 * libcrypto's x86-64 code calls OPENSSL_cpuid_setup from the .init section:
 * several CPUID instructions, each a trip to the hypervisor on a virtual
 * machine, for every command, most of which never hash anything. Its own
 * initialisation (OPENSSL_init_crypto, which EVP, HMAC and RAND all go
 * through) makes the same call once, before the first use. A libcrypto
 * without this object is left as it is. */
SECTIONS {
  /DISCARD/ : { *libcrypto.a:libcrypto-lib-x86_64cpuid.o(.init) }
}
INSERT BEFORE .init;
